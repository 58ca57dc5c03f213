// FreshPages: huge pages faulted in one at a time, under a clock.
#include "fresh_pages.h"

#include <sys/mman.h>

#include <atomic>

namespace vesk::binder {
namespace {

using Clock = std::chrono::steady_clock;

// What 512 small page faults take here: a huge page slower than that is one
// the kernel had to make, and the next ones would be too.
constexpr std::chrono::microseconds kSlowHugePage{1000};

void* At(uintptr_t address) { return reinterpret_cast<void*>(address); }

}  // namespace

FreshPages::FreshPages(void* start, size_t bytes, AdviseFunction advise) : advise_(advise) {
  if (advise_ == nullptr || bytes < kFreshPagesMinBytes) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(start);
  const uintptr_t begin = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (first + bytes) & ~(kHugePageBytes - 1);
  if (end <= begin || advise_(At(begin), end - begin, MADV_HUGEPAGE) != 0) return;
  begin_ = next_ = begin;
  end_ = end;
}

FreshPages::~FreshPages() { EndAdvice(); }

void FreshPages::PrepareUntil(const void* until, bool slow_ok) {
  const auto limit = reinterpret_cast<uintptr_t>(until);
  while (next_ < end_ && next_ < limit) {
    const auto started = Clock::now();
    if (advise_(At(next_), kHugePageBytes, MADV_POPULATE_WRITE) != 0) {
      EndAdvice();
      return;
    }
    next_ += kHugePageBytes;
    if (!slow_ok && Clock::now() - started > kSlowHugePage) EndAdvice();
  }
}

void FreshPages::EndAdvice() {
  // Whatever is not faulted in here faults in small pages, as unadvised.
  if (next_ < end_) advise_(At(next_), end_ - next_, MADV_NOHUGEPAGE);
  end_ = next_;
}

}  // namespace vesk::binder
