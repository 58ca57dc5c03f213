// SharedRing: memfd creation and checks, and the slot-by-slot copy.
#include "shared_ring.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace vesk::binder {
namespace {

constexpr size_t kHeaderBytes = 4096;
// Writing is left unsealed because both processes write: slots and `produced` on one side,
// `consumed` on the other.
constexpr unsigned kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;
// Upper bound on one sleep in WaitOn, so a closed connection or a stalled peer is noticed within
// about 20 ms even when no wake arrives.
constexpr std::chrono::milliseconds kWaitSlice{20};

// Futexes on shared memory: not FUTEX_PRIVATE, the peer shares the word.
void FutexWait(std::atomic<uint32_t>* word, uint32_t seen, std::chrono::microseconds slice) {
  // The kernel rejects a tv_nsec of a full second or more, hence the split: 1,500,000 us becomes 1
  // s and 500,000,000 ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(slice);
  struct timespec timeout {};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(slice - seconds).count());
  // The kernel sleeps only if the word still equals `seen`, so a change made just before this call
  // is not slept through. The result is ignored: callers read the word again whatever ended the
  // sleep.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The only part of the shared memory both sides write: each its own counter.
struct SharedRing::Header {
  // Both counters run freely and wrap at 2^32. Differences stay right across the wrap, and slot
  // numbers run on without a jump because kRingSlots (4) divides 2^32.
  std::atomic<uint32_t> produced;  // written by the sender
  std::atomic<uint32_t> consumed;  // written by the receiver
  std::atomic<uint32_t> ack_wanted;  // set by the sender, cleared by the receiver
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex words are plain words");

size_t SharedRing::MappedBytes() { return kHeaderBytes + kRingSlots * kRingSlotBytes; }

SharedRing::SharedRing(android::base::unique_fd fd, uint8_t* base)
    : fd_(std::move(fd)), base_(base) {}

SharedRing::~SharedRing() { munmap(base_, MappedBytes()); }

// No constructor runs for the Header: a new memfd reads as zeros, so a new ring starts with both
// counters at 0 and no acknowledgement wanted.
SharedRing::Header* SharedRing::header() const { return reinterpret_cast<Header*>(base_); }

// For example index 6 is slot 2, at byte 4096 + 2 * 1048576 = 2101248.
uint8_t* SharedRing::slot(uint32_t index) const {
  return base_ + kHeaderBytes + (index % kRingSlots) * kRingSlotBytes;
}

std::unique_ptr<SharedRing> SharedRing::Create(std::string* error) {
  android::base::unique_fd fd(memfd_create("vesk-binder-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.ok()) {
    *error = Errno("memfd_create");
    return nullptr;
  }
  if (ftruncate(fd.get(), static_cast<off_t>(MappedBytes())) != 0) {
    *error = Errno("ftruncate");
    return nullptr;
  }
  // The size must be set before sealing, since F_SEAL_GROW would refuse it. F_SEAL_SEAL then stops
  // anyone from adding a seal, such as one against writing, that would break the transfer.
  if (fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) {
    *error = Errno("sealing the ring");
    return nullptr;
  }
  void* base = mmap(nullptr, MappedBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) {
    *error = Errno("mmap");
    return nullptr;
  }
  return std::unique_ptr<SharedRing>(new SharedRing(std::move(fd), static_cast<uint8_t*>(base)));
}

std::unique_ptr<SharedRing> SharedRing::Attach(android::base::unique_fd fd, std::string* error) {
  // Seals are checked before the size: once shrinking and growing are ruled out, the size that
  // fstat reports cannot change between the check and the mapping.
  int seals = fcntl(fd.get(), F_GET_SEALS);
  struct stat st {};
  if (seals < 0) {
    *error = "ring descriptor is not a sealable memfd";
  } else if ((static_cast<unsigned>(seals) & kRequiredSeals) != kRequiredSeals) {
    *error = "ring memfd is not sealed against resizing";
  } else if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
             static_cast<size_t>(st.st_size) != MappedBytes()) {
    *error = "ring memfd has the wrong size";
  } else {
    void* base = mmap(nullptr, MappedBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base != MAP_FAILED) {
      return std::unique_ptr<SharedRing>(
          new SharedRing(std::move(fd), static_cast<uint8_t*>(base)));
    }
    *error = Errno("mmap of the peer's ring");
  }
  return nullptr;
}

void SharedRing::Abort() {
  // The flag is set before the wakes, so a woken thread finds it in WaitOn. It belongs to this
  // process only: a peer woken by this just looks at the counters again.
  aborted_.store(true);
  FutexWake(&header()->produced);
  FutexWake(&header()->consumed);
}

SharedRing::Wait SharedRing::WaitOn(std::atomic<uint32_t>* word, uint32_t seen, const Watch& watch,
                                    std::chrono::steady_clock::time_point* last_progress,
                                    std::string* error) {
  // kChanged and kGoOn both send the caller round its loop to read the counter again; only kStop
  // ends the transfer. The time limit runs from the last progress the caller recorded, not from
  // the start of the transfer.
  if (aborted_.load() || !watch()) {
    *error = "connection closed during a large transfer";
    return Wait::kStop;
  }
  if (std::chrono::steady_clock::now() - *last_progress > kRingStallLimit) {
    *error = "peer made no progress on a large transfer";
    return Wait::kStop;
  }
  if (word->load(std::memory_order_acquire) != seen) return Wait::kChanged;
  FutexWait(word, seen, kWaitSlice);
  return Wait::kGoOn;
}

bool SharedRing::Write(const uint8_t* data, size_t size, const Watch& watch, std::string* error) {
  Header* h = header();
  auto last_progress = std::chrono::steady_clock::now();
  size_t offset = 0;
  for (;;) {
    uint32_t consumed = h->consumed.load(std::memory_order_acquire);
    // Unsigned subtraction carries over the wrap: produced_ 2 and consumed 4294967294 give 4 in
    // flight. A peer that claims more than was sent, say 3 of 2, gives 4294967295 and is refused
    // below.
    uint32_t in_flight = produced_ - consumed;  // the peer's word: checked
    if (in_flight > kRingSlots) {
      *error = "ring consumed counter out of range";
      return false;
    }
    if (consumed != consumed_) {
      consumed_ = consumed;
      last_progress = std::chrono::steady_clock::now();
    }
    if (offset == size && in_flight == 0) return true;
    if (offset == size || in_flight == kRingSlots) {
      if (WaitOn(&h->consumed, consumed, watch, &last_progress, error) == Wait::kStop) return false;
      continue;
    }
    size_t chunk = std::min(kRingSlotBytes, size - offset);
    std::memcpy(slot(produced_), data + offset, chunk);
    offset += chunk;
    // Published only after the copy: the release store pairs with the acquire load in Available,
    // so the receiver sees the slot's bytes once it sees the count.
    h->produced.store(++produced_, std::memory_order_release);
    FutexWake(&h->produced);
  }
}

bool SharedRing::Offer(const uint8_t* data, size_t size, size_t* taken, std::string* error) {
  Header* h = header();
  *taken = 0;
  for (;;) {
    uint32_t consumed = h->consumed.load(std::memory_order_acquire);
    uint32_t in_flight = produced_ - consumed;  // the peer's word: checked
    if (in_flight > kRingSlots) {
      *error = "ring consumed counter out of range";
      return false;
    }
    consumed_ = consumed;
    // A full ring is no failure: offering 6 MiB to an empty ring that nobody reads returns true
    // with *taken at 4 MiB, and the caller passes the remaining 2 MiB later.
    if (*taken == size || in_flight == kRingSlots) return true;
    size_t chunk = std::min(kRingSlotBytes, size - *taken);
    std::memcpy(slot(produced_), data + *taken, chunk);
    *taken += chunk;
    h->produced.store(++produced_, std::memory_order_release);
    FutexWake(&h->produced);
  }
}

bool SharedRing::WaitForRoom(std::chrono::microseconds spell) {
  std::atomic<uint32_t>* consumed = &header()->consumed;
  uint32_t seen = consumed->load(std::memory_order_acquire);
  if (seen == consumed_ && produced_ - seen == kRingSlots) FutexWait(consumed, seen, spell);
  return consumed->load(std::memory_order_acquire) != consumed_;
}

bool SharedRing::Drained() const {
  return header()->consumed.load(std::memory_order_acquire) == produced_;
}

void SharedRing::AskForAck() { header()->ack_wanted.store(1); }

bool SharedRing::Available(uint32_t* available, std::string* error) const {
  *available = header()->produced.load(std::memory_order_acquire) - consumed_;
  if (*available <= kRingSlots) return true;  // the peer's word: checked
  *error = "ring produced counter out of range";
  return false;
}

void SharedRing::TakeSlot(uint8_t* out, size_t chunk, const std::function<void()>& ack) {
  Header* h = header();
  // A dropped slot is still counted and handed back, or the sender would wait on it.
  if (out != nullptr) std::memcpy(out, slot(consumed_), chunk);
  // Handed back only after the copy, as the sender may overwrite the slot from here on.
  h->consumed.store(++consumed_);
  FutexWake(&h->consumed);
  if (h->ack_wanted.exchange(0) != 0 && ack) ack();
}

bool SharedRing::Read(uint8_t* out, size_t size, const Watch& watch, std::string* error,
                      const std::function<void()>& ack) {
  auto last_progress = std::chrono::steady_clock::now();
  size_t offset = 0;
  while (offset < size) {
    uint32_t available;
    if (!Available(&available, error)) return false;
    if (available == 0) {
      if (WaitOn(&header()->produced, consumed_, watch, &last_progress, error) == Wait::kStop) {
        return false;
      }
      continue;
    }
    // Both sides cut the array the same way, so no slot carries a length: 2.5 MiB travels as slots
    // of 1, 1 and 0.5 MiB.
    size_t chunk = std::min(kRingSlotBytes, size - offset);
    TakeSlot(out == nullptr ? nullptr : out + offset, chunk, ack);
    offset += chunk;
    last_progress = std::chrono::steady_clock::now();
  }
  return true;
}

bool SharedRing::TakeArrived(uint8_t* out, size_t size, size_t room, size_t* offset,
                             std::string* error, const std::function<void()>& ack) {
  while (*offset < size) {
    uint32_t available;
    if (!Available(&available, error)) return false;
    size_t chunk = std::min(kRingSlotBytes, size - *offset);
    // A slot is taken whole or left: with `size` 3 MiB and `room` 2.5 MiB, two slots are copied
    // and the third stays in the ring for a later call.
    if (available == 0 || *offset + chunk > room) return true;
    TakeSlot(out + *offset, chunk, ack);
    *offset += chunk;
  }
  return true;
}

}  // namespace vesk::binder
