// OutputQueue: what a connection has for its peer that the socket has not
// taken yet: the rest of its frames, in order, and the references to
// release, counted per object until they go.
//
//   queue.Queue(parts, total, sent, pass_fd, std::move(memory));
//   while (OutputQueue::Chunk* front = queue.Front(&started)) {
//     if (queue.SendFront(fd) != OutputQueue::Sent::kSome) break;
//   }
//
// Its owner bounds it (session.h). Not thread-safe: one per Session, guarded
// by its mutex.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "peer_memory.h"

namespace vesk::binder {

class OutputQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes waiting for the socket to take them.
  struct Chunk {
    std::vector<uint8_t> bytes;
    PeerMemory memory;
    int pass_fd = -1;  // goes with the first byte
    // A large array that follows the frame through the ring: the frame goes
    // once the ring has taken every earlier array.
    std::vector<uint8_t> ring_bytes;
  };
  enum class Sent { kSome, kFull, kFailed };

  bool pending() const { return !chunks_.empty() || !releases_.empty(); }
  size_t queued_bytes() const { return queued_bytes_; }
  // When the peer last took data, or output began to wait.
  Clock::time_point last_output() const { return last_output_; }
  void TookOutput(Clock::time_point now) { last_output_ = now; }

  // Queues what the socket did not take of `parts` (`sent` bytes of `total`
  // went); `memory`: what was reserved for the frame.
  void Queue(const struct iovec (&parts)[3], size_t total, size_t sent, int pass_fd,
             PeerMemory memory);
  // The chunk queued last.
  Chunk& back() { return chunks_.back(); }
  // `count` more references of object `id` to release; false when more
  // objects than kMaxPendingReleases wait.
  bool AddRelease(uint64_t id, uint32_t count);

  // The chunk to send next (with only releases waiting, a chunk of them),
  // or null when nothing waits; `started`: some of it has gone.
  Chunk* Front(bool* started);
  // One send of the front chunk without blocking: kSome when the socket
  // took some of it (or was interrupted), kFull when it takes nothing now.
  Sent SendFront(int fd);
  // Everything that waits, for the connection's end (to be freed by the
  // caller outside the lock).
  void Clear(std::deque<Chunk>* chunks);

 private:
  std::deque<Chunk> chunks_;
  size_t front_offset_ = 0;
  size_t queued_bytes_ = 0;
  std::map<uint64_t, uint64_t> releases_;  // references to release, by id
  Clock::time_point last_output_{};
};

}  // namespace vesk::binder
