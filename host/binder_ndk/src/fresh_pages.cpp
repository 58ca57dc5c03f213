// FreshPages: huge pages faulted in block by block, under a clock.
#include "fresh_pages.h"

#include <android/binder_parcel_utils.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vesk::binder {
namespace {

using Clock = std::chrono::steady_clock;

// What 512 small page faults take here: a huge page slower than that is one
// the kernel had to make, and the next ones would be too.
constexpr std::chrono::microseconds kSlowBlock{1000};
// Huge pages freed this recently are still at hand for the next array.
constexpr std::chrono::milliseconds kBackToBack{1000};
constexpr std::chrono::microseconds kBackToBackAllowance{20000};

std::atomic<AdviseFunction> process_advise{&madvise};
std::atomic<Clock::rep> last_prepared{0};  // Clock ticks; 0 for never

void* At(uintptr_t address) { return reinterpret_cast<void*>(address); }

}  // namespace

size_t PrepareFreshPages(void* start, size_t bytes, AdviseFunction advise,
                         std::chrono::microseconds slow_allowance) {
  if (bytes < kFreshPagesMinBytes) return 0;
  const uintptr_t first = reinterpret_cast<uintptr_t>(start);
  const uintptr_t begin = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (first + bytes) & ~(kHugePageBytes - 1);
  if (end <= begin || advise(At(begin), end - begin, MADV_HUGEPAGE) != 0) return 0;
  uintptr_t at = begin;
  std::chrono::microseconds slow{0};
  while (at < end && slow <= slow_allowance) {
    const auto started = Clock::now();
    if (advise(At(at), kHugePageBytes, MADV_POPULATE_WRITE) != 0) break;
    at += kHugePageBytes;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    if (took > kSlowBlock) slow += took;
  }
  // Whatever was not faulted in here faults in small pages, as unadvised.
  if (at < end) advise(At(at), end - at, MADV_NOHUGEPAGE);
  return at - begin;
}

void SetFreshPagesAdvise(AdviseFunction advise) { process_advise.store(advise); }

namespace {

void PrepareForThisProcess(void* start, size_t bytes) {
  const Clock::time_point last{Clock::duration(last_prepared.load())};
  const bool back_to_back = last != Clock::time_point() && Clock::now() - last < kBackToBack;
  const std::chrono::microseconds allowance =
      back_to_back ? kBackToBackAllowance : std::chrono::microseconds(0);
  if (PrepareFreshPages(start, bytes, process_advise.load(), allowance) > 0) {
    last_prepared.store(Clock::now().time_since_epoch().count());
  }
}

}  // namespace
}  // namespace vesk::binder

void ndk::parcel_internal::PrepareFreshArray(void* start, size_t bytes) {
  vesk::binder::PrepareForThisProcess(start, bytes);
}
