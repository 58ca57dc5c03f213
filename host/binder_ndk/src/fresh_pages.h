// FreshPages: the untouched memory of a vector a large array is read into,
// made ready before the vector's zero-fill touches it first.
//
//   vec->reserve(length);
//   PrepareFreshPages(vec->data() + vec->size(), length - vec->size(), &madvise,
//                     std::chrono::microseconds(0));
//   vec->resize(length);  // a plain memset where huge pages were faulted in
//
// (The library's vector reads do this through SetFreshPagesAdvise's advice.)
//
// Its first touch costs a page fault per 4 KiB page, about 2 us each on these
// hosts: 50-60 ms for 96 MB. Advised as transparent huge pages and faulted in
// 2 MiB at a time, the same memory is ready in about 5 ms, but only while the
// kernel has free huge pages at hand, as it has when a large array was freed
// a moment ago. One it must first make (compaction, or here memory the VM
// has handed back to its host, about 2 s after it was freed) takes 5 ms or
// more, several times what its small pages would: 170-250 ms for 96 MB.
// So each block is faulted in under a clock, and slow blocks (slower than
// their small pages would be) may take only an allowance of time in all
// before the advice ends; the rest is left to ordinary faults. The library
// allows none (the first slow block ends it) unless its last preparation was
// less than a second ago: a process that reads large arrays back to back is
// allowed 20 ms a read, so that it makes the huge pages it will reuse a few
// at a time, never losing more than that on one read.
//
// Only speed depends on it: refused advice (THP off, an older kernel) leaves
// the memory as it was. Touches only whole huge pages inside the range.
#pragma once

#include <chrono>
#include <cstddef>

namespace vesk::binder {

constexpr size_t kHugePageBytes = size_t{2} << 20;
// Smaller allocations may come from glibc's malloc heap, which keeps a
// range's advice after the array is freed; at this size malloc always maps
// memory of its own, unmapped when freed.
constexpr size_t kFreshPagesMinBytes = size_t{32} << 20;

// madvise(2), or a stand-in that refuses.
using AdviseFunction = int (*)(void* start, size_t length, int advice);

// Prepares the huge pages inside [start, start + bytes), which nothing may
// have touched yet, until slow blocks have taken more than `slow_allowance`;
// returns the bytes faulted in as advised (0 when the range is small or the
// advice was refused). The first block is always taken.
size_t PrepareFreshPages(void* start, size_t bytes, AdviseFunction advise,
                         std::chrono::microseconds slow_allowance);

// The advice the library's vector reads use (with their allowance as above);
// tests set one that refuses. Thread-safe.
void SetFreshPagesAdvise(AdviseFunction advise);

}  // namespace vesk::binder
