// The memory that peers can make this process hold, counted against one
// process-wide limit: data of frames being read or waiting to run, replies and
// other frames queued for a peer that reads slowly, and out-array sizes that
// callers announce. Past the limit a frame or an array is refused (the caller
// closes the connection or fails the call); the process carries on.
//
//   PeerMemory reserved;
//   if (!reserved.Grow(size)) return refuse();   // given back when `reserved` goes
//
// Thread-safe (a Reservation itself is owned by one thread at a time).
#pragma once

#include <cstddef>

namespace vesk::binder {

// What all peers together may make the process hold.
constexpr size_t kMaxPeerMemoryBytes = size_t{512} << 20;

class PeerMemory {
 public:
  PeerMemory() = default;
  ~PeerMemory() { Reset(); }
  PeerMemory(PeerMemory&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  PeerMemory& operator=(PeerMemory&& other) noexcept;
  PeerMemory(const PeerMemory&) = delete;
  PeerMemory& operator=(const PeerMemory&) = delete;

  // Adds `bytes` if the process-wide total stays within the limit.
  bool Grow(size_t bytes);
  // Adds `bytes` whatever the total (a frame already partly on the wire).
  void Force(size_t bytes);
  // Gives back up to `bytes`.
  void Shrink(size_t bytes);
  void Reset() {
    if (bytes_ != 0) Shrink(bytes_);  // most go empty: no atomic for them
  }
  size_t bytes() const { return bytes_; }

  // The process-wide total held now.
  static size_t InUse();

 private:
  size_t bytes_ = 0;
};

}  // namespace vesk::binder
