// The library's vector reads: a large vector grown in steps, its fresh
// pages readied and the arriving array's bytes taken as it grows.
#include <android/binder_parcel_utils.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "fresh_pages.h"
#include "large_payload.h"
#include "shared_ring.h"

namespace vesk::binder {
namespace {

using Clock = std::chrono::steady_clock;

// One ring slot a step: the sender gets a slot back with every step.
constexpr size_t kStepBytes = kRingSlotBytes;
static_assert(kStepBytes == ndk::parcel_internal::kGrowInStepsBytes,
              "a vector that grows in steps grows by slots");

// Huge pages freed this recently are still at hand for the next array.
constexpr std::chrono::milliseconds kBackToBack{1000};
// About what a step's small pages take here; a growth ahead of that pace by
// kSlowPagesAhead may take a slow huge page. Well inside the pace a sender
// keeps up with its receiver (SendLargeReplyNow), so that it never gives up.
constexpr std::chrono::microseconds kSmallPagesPerStep{1000};
constexpr std::chrono::milliseconds kSlowPagesAhead{10};

std::atomic<AdviseFunction> process_advise{&madvise};
std::atomic<bool> advise_back_to_back_only{true};
std::atomic<Clock::rep> last_grown{0};  // Clock ticks; 0 for never

// Huge pages only for an array that follows another closely; the first of
// a run, and one after a quiet spell, takes small pages.
AdviseFunction AdviseForThisArray(size_t bytes) {
  if (bytes < kFreshPagesMinBytes) return nullptr;
  const Clock::time_point now = Clock::now();
  const Clock::time_point last{
      Clock::duration(last_grown.exchange(now.time_since_epoch().count()))};
  const bool back_to_back = last != Clock::time_point() && now - last < kBackToBack;
  return back_to_back || !advise_back_to_back_only.load() ? process_advise.load() : nullptr;
}

void GrowInSteps(void* vector_data, ndk::parcel_internal::GrowFunction grow, uint8_t* base,
                 size_t element_bytes, size_t size, size_t count) {
  const size_t end = count * element_bytes;
  size_t done = size * element_bytes;
  FreshPages pages(base + done, end - done, AdviseForThisArray(end - done));
  ArrivingArray* arriving = ArrivingArray::Current();
  const Clock::time_point started = Clock::now();
  for (size_t steps = 0; done < end; ++steps) {
    const size_t step_end = std::min(end, (done / kStepBytes + 1) * kStepBytes);
    const bool ahead = Clock::now() + kSlowPagesAhead < started + kSmallPagesPerStep * steps;
    pages.PrepareUntil(base + step_end, /*slow_ok=*/ahead);
    const size_t elements = step_end == end ? count : std::max(size + 1, step_end / element_bytes);
    grow(vector_data, elements);
    size = elements;
    done = elements * element_bytes;
    if (arriving != nullptr) arriving->Grown(base, done);
  }
}

}  // namespace

void SetFreshPagesAdvise(AdviseFunction advise, bool back_to_back_only) {
  process_advise.store(advise);
  advise_back_to_back_only.store(back_to_back_only);
}

}  // namespace vesk::binder

void ndk::parcel_internal::GrowFreshArray(void* vector_data, GrowFunction grow, void* data,
                                          size_t element_bytes, size_t size, size_t count) {
  vesk::binder::GrowInSteps(vector_data, grow, static_cast<uint8_t*>(data), element_bytes, size,
                            count);
}
