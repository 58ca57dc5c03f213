// FreshPages: the untouched memory of a vector a large array is read into,
// made ready before the vector's zero-fill touches it first.
//
//   vec->reserve(length);
//   PrepareFreshPages(vec->data() + vec->size(), length - vec->size(), &madvise,
//                     Pace::kProbe);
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
// So the library probes (Pace::kProbe): each block is faulted in under a
// clock, and the first block slower than its small pages would be ends the
// advice; the rest is left to ordinary faults, and a call loses at most that
// block. Only within a second of its last preparation does it take the whole
// range (Pace::kWhole): a process that reads large arrays back to back then
// pays for making huge pages once, and reuses them from then on.
//
// Only speed depends on it: refused advice (THP off, an older kernel) leaves
// the memory as it was. Touches only whole huge pages inside the range.
#pragma once

#include <cstddef>

namespace vesk::binder {

constexpr size_t kHugePageBytes = size_t{2} << 20;
// Smaller allocations may come from glibc's malloc heap, which keeps a
// range's advice after the array is freed; at this size malloc always maps
// memory of its own, unmapped when freed.
constexpr size_t kFreshPagesMinBytes = size_t{32} << 20;

// madvise(2), or a stand-in that refuses.
using AdviseFunction = int (*)(void* start, size_t length, int advice);

enum class Pace { kProbe, kWhole };

// Prepares the huge pages inside [start, start + bytes), which nothing may
// have touched yet; returns the bytes faulted in as advised (0 when the range
// is small or the advice was refused).
size_t PrepareFreshPages(void* start, size_t bytes, AdviseFunction advise, Pace pace);

// The advice the library's vector reads use (which pick their pace as above);
// tests set one that refuses. Thread-safe.
void SetFreshPagesAdvise(AdviseFunction advise);

}  // namespace vesk::binder
