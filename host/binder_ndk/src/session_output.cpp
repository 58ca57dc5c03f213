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
  if (kind == SendKind::kOneway && sent == 0 &&
      output_.queued_bytes() + total > kMaxQueuedOnewayBytes) {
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
  // The rest waits for the peer; the thread pool sends it when it can.
  output_.Queue(parts, total, sent, pass_fd, std::move(memory));
  ArmLocked();
}

bool Session::FlushLocked() {
  for (;;) {
    if (!AdvanceRingLocked()) return false;
    bool started = false;
    OutChunk* front = output_.Front(&started);
    if (front == nullptr) return true;
    // A frame whose array follows through the ring waits for the ring.
    if (!front->ring_bytes.empty() && !started && !StartRingChunkLocked(*front)) return true;
    OutputQueue::Sent sent = output_.SendFront(fd_.get());
    if (sent == OutputQueue::Sent::kFailed) return false;
    if (sent == OutputQueue::Sent::kFull) return true;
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
