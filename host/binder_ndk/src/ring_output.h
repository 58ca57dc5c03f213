// RingOutput: a connection's own ring (shared_ring.h), which carries the
// large arrays of its replies and two-way requests to the peer, and the
// array bytes that wait for it. One thread at a time writes an array into
// the ring directly ("direct"); an array the ring had no room for waits here
// and goes on as the peer acknowledges slots ("queued"); an array written
// whole waits until the peer has taken it all ("draining"). Arrays queued
// behind the frames they follow (output_queue.h) take the ring in order.
//
//   if (ring.Free()) ring.TakeDirect();        // then write, then GiveBack
//   ring.Advance(&took, &error);               // as the peer acknowledges
//
// Not thread-safe: one per Session, guarded by its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output_queue.h"
#include "peer_memory.h"
#include "shared_ring.h"

namespace vesk::binder {

class RingOutput {
 public:
  // Free; written by one thread; holding the rest of an array that waits
  // here; or every byte written, not yet all taken.
  enum class Use { kIdle, kDirect, kQueued, kDraining };

  // Made and announced at first use; null before.
  SharedRing* ring() const { return ring_.get(); }
  void SetRing(std::unique_ptr<SharedRing> ring) { ring_ = std::move(ring); }

  // The ring may take a new array.
  bool Free();
  // A writer waits: the ring is taken, or arrays queued before wait for it.
  bool Busy() { return !Free() || chunks_waiting_ > 0; }
  // A thread takes the ring to write an array directly; the array's frame
  // is yet to be sent, and must go before any frame queued for a later array.
  void TakeDirect() {
    use_ = Use::kDirect;
    frame_pending_ = true;
  }
  bool frame_pending() const { return frame_pending_; }
  void FrameSent() { frame_pending_ = false; }
  // The writer is done with the ring, leaving it in `next`.
  void GiveBack(Use next) {
    use_ = next;
    frame_pending_ = false;
  }

  // The writer's array did not fit: its `size` bytes from `data` wait here.
  void QueueRest(const uint8_t* data, size_t size, PeerMemory memory);
  // A frame queued with `size` array bytes behind it (its chunk's ring_bytes).
  void QueueChunk(size_t size) {
    ++chunks_waiting_;
    bytes_waiting_ += size;
  }
  // The front chunk's array takes the ring if it is free (asking the peer
  // for an acknowledgement when it is not): false while it waits.
  bool StartChunk(OutputQueue::Chunk& front);
  // Moves what the ring has room for of the array waiting here; `took`: the
  // peer took some. False (with `error`) when the ring failed.
  bool Advance(bool* took, std::string* error);
  // Array bytes waiting here or in queued chunks.
  size_t bytes_waiting() const { return bytes_waiting_; }

  // The connection closed: what waits, to be freed by the caller outside
  // the lock.
  void Clear(OutputQueue::Chunk* rest);

 private:
  std::unique_ptr<SharedRing> ring_;  // set once
  Use use_ = Use::kIdle;
  size_t chunks_waiting_ = 0;  // chunks in the output queue with ring bytes
  bool frame_pending_ = false;
  std::vector<uint8_t> rest_;  // an array's bytes the ring has not taken
  size_t rest_done_ = 0;
  PeerMemory rest_memory_;
  size_t bytes_waiting_ = 0;
};

}  // namespace vesk::binder
