// FreshPages: the untouched memory a vector grows into when a large array
// is read, made ready a step ahead of the vector's zero-fill, which is its
// first touch.
//
//   vec->reserve(length);
//   FreshPages pages(vec->data() + vec->size(), length - vec->size(), &madvise);
//   pages.PrepareUntil(next_step_end);  // then resize to it, and so on
//
// (The library's vector reads grow this way through GrowFreshArray; see
// binder_parcel_utils.h.)
//
// Its first touch costs a page fault per 4 KiB page, about 2 us each on these
// hosts: 50-60 ms for 96 MB. Advised as transparent huge pages and faulted in
// 2 MiB at a time, the same memory is ready in about 5 ms, but only while the
// kernel has free huge pages at hand, as it has when a large array was freed
// a moment ago. One it must first make (compaction, or here memory the VM
// has handed back to its host, about 2 s after it was freed) takes 5 ms or
// more, several times what its small pages would: 170-250 ms for 96 MB.
// So the library advises huge pages only for an array that follows another
// within a second, and faults each one in under a clock: slow ones may come
// while the growth stays well ahead of what small pages would have taken
// (they make the huge pages the next array reuses); the first slow one
// after that ends the advice, the rest of the range taking ordinary faults.
// A few milliseconds are the most it loses.
//
// Only speed depends on it: refused advice (THP off, an older kernel) leaves
// the memory as it was. Touches only whole huge pages inside the range.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::binder {

constexpr size_t kHugePageBytes = size_t{2} << 20;
// Smaller allocations may come from glibc's malloc heap, which keeps a
// range's advice after the array is freed; at this size malloc always maps
// memory of its own, unmapped when freed.
constexpr size_t kFreshPagesMinBytes = size_t{32} << 20;

// madvise(2), or a stand-in that refuses.
using AdviseFunction = int (*)(void* start, size_t length, int advice);

class FreshPages {
 public:
  // Advises the huge pages inside [start, start + bytes), which nothing may
  // have touched yet; nothing when `advise` is null or the range is small.
  FreshPages(void* start, size_t bytes, AdviseFunction advise);
  // Takes back the advice of the huge pages not faulted in.
  ~FreshPages();
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;

  // Faults in the advised huge pages that start below `until`; a slow one
  // ends the advice unless `slow_ok`.
  void PrepareUntil(const void* until, bool slow_ok = false);
  // Bytes faulted in as huge pages so far.
  size_t prepared() const { return next_ - begin_; }

 private:
  void EndAdvice();

  AdviseFunction advise_;
  uintptr_t begin_ = 0;  // the advised huge pages: [begin_, end_)
  uintptr_t end_ = 0;
  uintptr_t next_ = 0;  // the first not faulted in
};

// The advice the library's vector reads use, and whether only for arrays
// that follow another closely; tests set one that refuses, for every array.
// Thread-safe.
void SetFreshPagesAdvise(AdviseFunction advise, bool back_to_back_only = true);

}  // namespace vesk::binder
