/*
 * Holds a connection's unsent bytes as a first-in, first-out row of chunks and drains them by
 * non-blocking sends. Queue copies the tail of a partly sent frame, while AddRelease only sums
 * counts, which Front turns into frames once no chunk is left. SendFront works through the front
 * chunk by front_offset_ and pops it at its end, so it needs a chunk from Front first.
 */
#include "output_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd_passing.h"
#include "wire_format.h"

namespace vesk::binder {
namespace {

constexpr size_t kReleasesPerChunk = 256;

}  // namespace

void OutputQueue::Queue(const struct iovec (&parts)[3], size_t total, size_t sent, int pass_fd,
                        PeerMemory memory) {
  // `total` must be the sum of the part lengths, as the buffer is sized from it.
  size_t rest = total - sent;
  Chunk chunk;
  chunk.pass_fd = pass_fd;
  memory.Shrink(sent);
  if (memory.bytes() == 0) memory.Force(rest);  // small frames: bounded per connection
  chunk.memory = std::move(memory);
  chunk.bytes.resize(rest);
  size_t at = 0;
  for (const struct iovec& part : parts) {
    // Parts of 24, 100 and 8 bytes with 30 sent: the first is skipped, the second gives its last
    // 94, the third all 8.
    size_t skip = std::min(sent, part.iov_len);
    sent -= skip;
    if (part.iov_len > skip) {
      std::memcpy(chunk.bytes.data() + at, static_cast<const uint8_t*>(part.iov_base) + skip,
                  part.iov_len - skip);
      at += part.iov_len - skip;
    }
  }
  // Output queued behind other output must not restart the wait's clock.
  if (!pending()) last_output_ = Clock::now();
  queued_bytes_ += rest;
  chunks_.push_back(std::move(chunk));
}

bool OutputQueue::AddRelease(uint64_t id, uint32_t count) {
  // Counted per object: however many proxies come and go, one entry each.
  releases_[id] += count;
  return releases_.size() <= kMaxPendingReleases;
}

OutputQueue::Chunk* OutputQueue::Front(bool* started) {
  if (chunks_.empty()) {
    if (releases_.empty()) return nullptr;
    Chunk chunk;
    while (!releases_.empty() && chunk.bytes.size() < kReleasesPerChunk * sizeof(FrameHeader)) {
      auto first = releases_.begin();
      FrameHeader header{};
      header.magic = kFrameMagic;
      header.version = kWireVersion;
      header.type = kRelease;
      header.target = first->first;
      // The frame's count has 32 bits; a larger total keeps its entry, and the next round sends
      // more of it.
      uint64_t count = std::min<uint64_t>(first->second, UINT32_MAX);
      header.code = static_cast<uint32_t>(count);
      first->second -= count;
      if (first->second == 0) releases_.erase(first);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
      chunk.bytes.insert(chunk.bytes.end(), bytes, bytes + sizeof(header));
    }
    last_output_ = Clock::now();
    queued_bytes_ += chunk.bytes.size();
    chunks_.push_back(std::move(chunk));
  }
  *started = front_offset_ != 0;
  return &chunks_.front();
}

OutputQueue::Sent OutputQueue::SendFront(int fd) {
  Chunk& front = chunks_.front();
  ssize_t n;
  if (front.pass_fd >= 0 && front_offset_ == 0) {
    ::iovec iov{front.bytes.data(), front.bytes.size()};
    n = SendWithDescriptor(fd, &iov, 1, front.pass_fd, MSG_DONTWAIT);
    // Cleared once sent, so the descriptor goes only once.
    if (n > 0) front.pass_fd = -1;
  } else {
    n = send(fd, front.bytes.data() + front_offset_, front.bytes.size() - front_offset_,
             MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (n < 0) {
    // An interrupted send counts as progress, so the caller's loop tries again.
    if (errno == EINTR) return Sent::kSome;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kFull : Sent::kFailed;
  }
  last_output_ = Clock::now();
  front_offset_ += static_cast<size_t>(n);
  queued_bytes_ -= static_cast<size_t>(n);
  if (front_offset_ == front.bytes.size()) {
    chunks_.pop_front();
    front_offset_ = 0;
  }
  return Sent::kSome;
}

void OutputQueue::Clear(std::deque<Chunk>* chunks) {
  // `chunks` should come in empty, as the swap leaves its old content in the queue.
  chunks->swap(chunks_);
  front_offset_ = 0;
  queued_bytes_ = 0;
  releases_.clear();
}

}  // namespace vesk::binder
