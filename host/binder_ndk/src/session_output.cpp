// Session: the outgoing queue. Frames go to the socket without waiting;
// what does not fit waits here, bounded, until the socket has room.
#include "session.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd_passing.h"

namespace vesk::binder {
namespace {

bool FitsInFrame(const std::vector<WireObject>& objects, size_t size) {
  return size <= kMaxFrameData && objects.size() <= kMaxFrameObjects;
}

}  // namespace

// The header as it goes on the wire: magic, version and the counts filled in.
FrameHeader Session::Stamped(const FrameHeader& header, const std::vector<WireObject>& objects,
                             size_t size) {
  FrameHeader stamped = header;
  stamped.magic = kFrameMagic;
  stamped.version = kWireVersion;
  stamped.object_count = static_cast<uint32_t>(objects.size());
  stamped.data_size = static_cast<uint32_t>(size);
  return stamped;
}

namespace {

// Queued frames up to this size are admitted whatever the process-wide
// memory total (each connection's queue is bounded on its own).
constexpr size_t kSmallFrameBytes = sizeof(FrameHeader) + 4096;
constexpr size_t kReleasesPerChunk = 256;
// Frames up to this size go to the socket as one buffer.
constexpr size_t kFlatFrameBytes = 1024;

}  // namespace

bool Session::IsSmallFrame(const std::vector<WireObject>& objects, size_t size) {
  return FitsInFrame(objects, size) &&
         sizeof(FrameHeader) + objects.size() * sizeof(WireObject) + size <= kSmallFrameBytes;
}

binder_status_t Session::Send(const FrameHeader& header, const std::vector<WireObject>& objects,
                              const uint8_t* data, size_t size, SendKind kind, int pass_fd) {
  if (!FitsInFrame(objects, size)) return STATUS_NO_MEMORY;
  size_t total = sizeof(FrameHeader) + objects.size() * sizeof(WireObject) + size;
  bool oneway = kind == SendKind::kOneway;
  // A frame that may have to wait is counted whole before any of it goes:
  // once partly on the wire, it must follow whole. A one-way call takes
  // nothing from other peers: it fails instead.
  PeerMemory memory;
  if (total > kSmallFrameBytes && !(oneway ? memory.Grow(total) : GrowPeerMemory(&memory, total))) {
    return oneway ? STATUS_FAILED_TRANSACTION : STATUS_NO_MEMORY;
  }
  UniqueLock lock(mutex_);
  if (closed_) return STATUS_DEAD_OBJECT;
  return SendLocked(lock, header, objects, data, size, kind, pass_fd, std::move(memory));
}

binder_status_t Session::SendLocked(UniqueLock& lock, const FrameHeader& header_in,
                                    const std::vector<WireObject>& objects, const uint8_t* data,
                                    size_t size, SendKind kind, int pass_fd, PeerMemory memory) {
  FrameHeader header = Stamped(header_in, objects, size);
  const struct iovec parts[3] = {{&header, sizeof(header)},
                                 {const_cast<WireObject*>(objects.data()),
                                  objects.size() * sizeof(WireObject)},
                                 {const_cast<uint8_t*>(data), size}};
  size_t total = parts[0].iov_len + parts[1].iov_len + size;
  size_t sent = 0;
  if (!OutputPendingLocked()) {
    // Nothing waits: try the socket at once, without blocking.
    ssize_t n = SendNow(parts, pass_fd);
    if (n < 0) {
      lock.unlock();
      Close(nullptr);
      return STATUS_DEAD_OBJECT;
    }
    sent = static_cast<size_t>(n);
    if (sent == total) return STATUS_OK;
  }
  if (kind == SendKind::kOneway && sent == 0 && queued_bytes_ + total > kMaxQueuedOnewayBytes) {
    return STATUS_FAILED_TRANSACTION;
  }
  QueueLocked(parts, total, sent, sent == 0 ? pass_fd : -1, std::move(memory));
  return STATUS_OK;
}

ssize_t Session::SendNow(const struct iovec (&parts)[3], int pass_fd) {
  ssize_t n;
  size_t total = parts[0].iov_len + parts[1].iov_len + parts[2].iov_len;
  if (pass_fd >= 0) {
    n = SendWithDescriptor(fd_.get(), parts, 3, pass_fd, MSG_DONTWAIT);
  } else if (total <= kFlatFrameBytes) {
    // A small frame costs the kernel less as one buffer through send than
    // as parts through sendmsg; the copy is a few cache lines.
    alignas(FrameHeader) uint8_t flat[kFlatFrameBytes];
    size_t at = 0;
    for (const struct iovec& part : parts) {
      if (part.iov_len > 0) std::memcpy(flat + at, part.iov_base, part.iov_len);
      at += part.iov_len;
    }
    // The system call itself: libc's send is a cancellation point, which
    // costs every call and serves nothing here (no thread is ever cancelled).
    do {
      n = syscall(SYS_sendto, fd_.get(), flat, total, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
    } while (n < 0 && errno == EINTR);
  } else {
    struct msghdr message {};
    message.msg_iov = const_cast<struct iovec*>(parts);
    message.msg_iovlen = 3;
    do {
      n = sendmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

void Session::QueueLocked(const struct iovec (&parts)[3], size_t total, size_t sent, int pass_fd,
                          PeerMemory memory) {
  size_t rest = total - sent;
  OutChunk chunk;
  chunk.pass_fd = pass_fd;
  memory.Shrink(sent);
  if (memory.bytes() == 0) memory.Force(rest);  // small frames: bounded per connection
  chunk.memory = std::move(memory);
  // The rest waits for the peer; the thread pool sends it when it can.
  chunk.bytes.resize(rest);
  size_t at = 0;
  for (const struct iovec& part : parts) {
    size_t skip = std::min(sent, part.iov_len);
    sent -= skip;
    if (part.iov_len > skip) {
      std::memcpy(chunk.bytes.data() + at, static_cast<const uint8_t*>(part.iov_base) + skip,
                  part.iov_len - skip);
      at += part.iov_len - skip;
    }
  }
  if (!OutputPendingLocked()) last_output_ = Clock::now();
  queued_bytes_ += rest;
  out_queue_.push_back(std::move(chunk));
  ArmLocked();
}

bool Session::FlushLocked() {
  for (;;) {
    if (!AdvanceRingLocked()) return false;
    if (out_queue_.empty()) {
      if (releases_.empty()) return true;
      OutChunk chunk;
      while (!releases_.empty() && chunk.bytes.size() < kReleasesPerChunk * sizeof(FrameHeader)) {
        auto first = releases_.begin();
        FrameHeader header{};
        header.type = kRelease;
        header.target = first->first;
        uint64_t count = std::min<uint64_t>(first->second, UINT32_MAX);
        header.code = static_cast<uint32_t>(count);
        first->second -= count;
        if (first->second == 0) releases_.erase(first);
        header = Stamped(header, {}, 0);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
        chunk.bytes.insert(chunk.bytes.end(), bytes, bytes + sizeof(header));
      }
      last_output_ = Clock::now();
      queued_bytes_ += chunk.bytes.size();
      out_queue_.push_back(std::move(chunk));
    }
    OutChunk& front = out_queue_.front();
    if (!front.ring_bytes.empty() && !StartRingChunkLocked(front)) return true;
    ssize_t n;
    if (front.pass_fd >= 0 && out_front_offset_ == 0) {
      ::iovec iov{front.bytes.data(), front.bytes.size()};
      n = SendWithDescriptor(fd_.get(), &iov, 1, front.pass_fd, MSG_DONTWAIT);
      if (n > 0) front.pass_fd = -1;
    } else {
      n = send(fd_.get(), front.bytes.data() + out_front_offset_,
               front.bytes.size() - out_front_offset_, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    last_output_ = Clock::now();
    out_front_offset_ += static_cast<size_t>(n);
    queued_bytes_ -= static_cast<size_t>(n);
    if (out_front_offset_ == front.bytes.size()) {
      out_queue_.pop_front();
      out_front_offset_ = 0;
    }
  }
}

void Session::FlushAndFinish() {
  bool failed;
  bool finished;
  {
    MutexLock lock(mutex_);
    if (closed_) return;
    failed = !FlushLocked();
    finished = FinishedLocked();
    // Reading may have paused for the output that has gone now.
    if (input_.seat_taken()) {
      ArmLocked();
    } else {
      ResumeReadingLocked();
    }
  }
  if (failed || finished) Close(nullptr);
}

}  // namespace vesk::binder
