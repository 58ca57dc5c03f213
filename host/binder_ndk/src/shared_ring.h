// SharedRing: a shared-memory ring of fixed slots that carries large byte
// arrays of one connection in one direction, from the process that created it
// (the sender) to the peer that attached it (the receiver).
//
//   // sender                                   // receiver
//   auto ring = SharedRing::Create(&error);     auto ring = SharedRing::Attach(std::move(fd),
//   &error); pass ring->fd() to the peer                 ring->Read(vector_data, size, watch,
//   &error); ring->Write(bytes, size, watch, &error);
//
// One array at a time: a Write of `size` bytes is matched by a Read of the
// same size (both sides learn it from the frame that announces the array).
// The sender copies slot by slot while the receiver copies out, so an array
// of any size passes through kRingSlots * kRingSlotBytes of shared memory.
//
// The memory is a memfd sealed against resizing; Attach refuses a descriptor
// that is not such a memfd of exactly the ring's size, so the peer cannot
// make a mapping fault. The counters in shared memory are the peer's word and
// are checked before use; a value out of range fails the transfer. Every wait
// is a bounded slice that asks `watch` whether to go on, and a transfer that
// makes no progress for kRingStallLimit fails; Abort ends every wait at once.
// One writer thread and one reader thread at a time (the callers' seats).
//
// A sender that must not wait (a serving thread) offers what the ring has
// room for now and leaves the rest to its connection; it asks the receiver
// for an acknowledgement, which the receiver's Read gives through `ack` once
// it has taken a slot (the connection sends it as a frame).
#pragma once

#include <android-base/unique_fd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk::binder {

constexpr size_t kRingSlots = 4;
constexpr size_t kRingSlotBytes = size_t{1} << 20;
constexpr std::chrono::milliseconds kRingStallLimit{10000};

class SharedRing {
 public:
  // True while the transfer may go on waiting (the connection is up).
  using Watch = std::function<bool()>;

  static std::unique_ptr<SharedRing> Create(std::string* error);
  // `fd`: the peer's descriptor, checked before it is mapped.
  static std::unique_ptr<SharedRing> Attach(android::base::unique_fd fd, std::string* error);
  ~SharedRing();
  SharedRing(const SharedRing&) = delete;
  SharedRing& operator=(const SharedRing&) = delete;

  int fd() const { return fd_.get(); }

  // Sender: all `size` bytes, then waits until the receiver has taken them.
  bool Write(const uint8_t* data, size_t size, const Watch& watch, std::string* error);
  // Receiver: `size` bytes into `out`, or dropped when `out` is null; runs
  // `ack` after a slot whose sender asked for it.
  bool Read(uint8_t* out, size_t size, const Watch& watch, std::string* error,
            const std::function<void()>& ack = nullptr);
  // Receiver, without waiting: the slots already written of a `size`-byte
  // array, into `out` from `*offset` on while they fit below `room`;
  // `*offset` moves past them (whole slots, so that a Read of the rest at
  // `out + *offset` follows on). False when the sender's counter is out of range.
  bool TakeArrived(uint8_t* out, size_t size, size_t room, size_t* offset, std::string* error,
                   const std::function<void()>& ack = nullptr);
  // Sender, without waiting: copies what has room now of `size` bytes at
  // `data` (a new array starts at offset 0); `taken` says how much. False
  // when the receiver's counter is out of range.
  bool Offer(const uint8_t* data, size_t size, size_t* taken, std::string* error);
  // Sender: waits up to `spell` for the receiver to take a slot; true if it did.
  bool WaitForRoom(std::chrono::microseconds spell);
  // Sender: the receiver has taken every slot written.
  bool Drained() const;
  // Sender: asks for an acknowledgement after the receiver's next slot.
  // Check again afterwards: a slot taken just before is not acknowledged.
  void AskForAck();
  // Ends the current and every later transfer (the connection is closing).
  void Abort();

  // Total bytes of the shared memory (header and slots).
  static size_t MappedBytes();

 private:
  struct Header;
  SharedRing(android::base::unique_fd fd, uint8_t* base);
  Header* header() const;
  uint8_t* slot(uint32_t index) const;
  // Waits until `word` differs from `seen` (or a slice passes).
  enum class Wait { kChanged, kGoOn, kStop };
  Wait WaitOn(std::atomic<uint32_t>* word, uint32_t seen, const Watch& watch,
              std::chrono::steady_clock::time_point* last_progress, std::string* error);
  // Receiver: slots written and not yet taken; false (with `error`) when out of range.
  bool Available(uint32_t* available, std::string* error) const;
  // Receiver: copies the next slot's `chunk` bytes to `out` (dropped when
  // null) and hands the slot back.
  void TakeSlot(uint8_t* out, size_t chunk, const std::function<void()>& ack);

  const android::base::unique_fd fd_;
  uint8_t* const base_;
  uint32_t produced_ = 0;  // sender: slots written; receiver: unused
  uint32_t consumed_ = 0;  // receiver: slots taken; sender: the last value seen
  std::atomic<bool> aborted_{false};
};

}  // namespace vesk::binder
