/*
 * Moves waiting array bytes into the ring as the peer makes room. An array enters through
 * QueueRest or StartChunk, Advance offers it piece by piece until it is all written, and the ring
 * then drains before it takes another.
 */
#include "ring_output.h"

#include <utility>

namespace vesk::binder {

bool RingOutput::Free() {
  // Draining ends only when someone asks: nothing else here moves the state to idle.
  if (use_ == Use::kDraining && ring_->Drained()) use_ = Use::kIdle;
  return use_ == Use::kIdle;
}

void RingOutput::QueueRest(const uint8_t* data, size_t size, PeerMemory memory) {
  rest_.assign(data, data + size);
  rest_done_ = 0;
  rest_memory_ = std::move(memory);
  bytes_waiting_ += size;
}

bool RingOutput::StartChunk(OutputQueue::Chunk& front) {
  if (!Free()) {
    ring_->AskForAck();
    if (!Free()) return false;
  }
  size_t size = front.ring_bytes.size();
  rest_ = std::move(front.ring_bytes);
  front.ring_bytes.clear();
  rest_done_ = 0;
  // The reservation follows the bytes from the chunk to rest_memory_. bytes_waiting_ stays as it
  // is, since QueueChunk counted them already.
  front.memory.Shrink(size);
  rest_memory_.Force(size);
  use_ = Use::kQueued;
  --chunks_waiting_;
  return true;
}

bool RingOutput::Advance(bool* took, std::string* error) {
  *took = false;
  if (use_ != Use::kQueued) return true;
  for (bool asked = false;;) {
    size_t taken = 0;
    if (!ring_->Offer(rest_.data() + rest_done_, rest_.size() - rest_done_, &taken, error)) {
      return false;
    }
    if (taken > 0) {
      rest_done_ += taken;
      bytes_waiting_ -= taken;
      rest_memory_.Shrink(taken);
      *took = true;
    }
    if (rest_done_ == rest_.size()) {
      // Assigning a new vector frees the storage, which clear() would keep.
      rest_ = std::vector<uint8_t>();
      rest_done_ = 0;
      use_ = Use::kDraining;
      return true;
    }
    if (taken == 0 && asked) return true;  // the acknowledgement brings us back
    if (taken == 0) {
      ring_->AskForAck();
      asked = true;  // one more look: a slot taken just before is not acknowledged
    }
  }
}

void RingOutput::Clear(OutputQueue::Chunk* rest) {
  rest_.swap(rest->bytes);
  rest->memory = std::move(rest_memory_);
  bytes_waiting_ = 0;
  chunks_waiting_ = 0;
}

}  // namespace vesk::binder
