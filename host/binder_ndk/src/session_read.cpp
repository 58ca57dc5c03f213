// Session: reading frames off the socket, whole or piece by piece, and the
// checks a frame passes before anything of it is held.
#include "session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fd_passing.h"
#include "thread_pool.h"

namespace vesk::binder {
namespace {

// A frame of 5 MiB that doesn't fit the spare buffer grows through 1, 2 and 4 MiB, then exactly 5,
// each step only once the last one is full.
constexpr size_t kFirstDataChunk = size_t{1} << 20;
constexpr size_t kSpareDataFloor = 512;

Session::Clock::rep Now() { return Session::Clock::now().time_since_epoch().count(); }

}  // namespace

bool Session::CheckHeader(const FrameHeader& h, std::string* error) const {
  if (h.magic != kFrameMagic || h.version != kWireVersion) {
    *error = "bad frame magic or version";
  } else if (h.type != kTransaction && h.type != kReply && h.type != kRelease &&
             h.type != kRingSetup && h.type != kRingAck) {
    *error = "unknown frame type " + std::to_string(h.type);
  } else if (h.data_size > kMaxFrameData || h.object_count > kMaxFrameObjects) {
    *error = "frame of " + std::to_string(h.data_size) + " bytes and " +
             std::to_string(h.object_count) + " objects is over the limit";
  } else if ((h.type == kRelease || h.type == kRingSetup || h.type == kRingAck) &&
             (h.data_size != 0 || h.object_count != 0)) {
    *error = "release or ring frame with a body";
  } else if (h.type == kReply && !ring_in_.CheckReplyFrame(h, error)) {
    return false;
  } else if (h.type == kReply && static_cast<int32_t>(h.code) != STATUS_OK &&
             (h.data_size != 0 || h.object_count != 0)) {
    *error = "failed reply with a body";
  } else if (h.type == kReply && h.call_id == 0) {
    *error = "reply to no call";
  } else if (h.type == kTransaction && ((h.flags & FLAG_ONEWAY) != 0) != (h.call_id == 0)) {
    *error = "transaction flags do not match its call id";
  } else if (h.type == kTransaction &&
             (h.flags & ~static_cast<uint32_t>(FLAG_ONEWAY | kCallLargeArrays)) != 0) {
    *error = "unknown transaction flags";
  } else if (h.type == kTransaction && !ring_in_.CheckRequestFrame(h, error)) {
    return false;
  } else {
    return true;
  }
  return false;
}

// Called when the buffer is full and data is still due, so data_size is above d.capacity. On false
// the bytes already received stay where they were, and ReadFrame drops the frame.
bool Session::GrowData(Partial& p, std::string* error) {
  DataBuffer& d = p.frame.data;
  if (d.capacity == 0 && p.frame.header.data_size <= spare_data_.capacity) {
    d = std::move(spare_data_);
    p.frame.memory.Force(d.capacity);  // a few KiB, held by the reader anyway
    return true;
  }
  // Grows with what arrives, so an announced size alone allocates little.
  size_t capacity = d.capacity == 0 ? kFirstDataChunk : d.capacity * 2;
  if (capacity > p.frame.header.data_size) capacity = p.frame.header.data_size;
  // Room for the next small frame too, once this one is copied out.
  if (d.capacity == 0 && capacity < kSpareDataFloor) capacity = kSpareDataFloor;
  // Only the increase is counted, and before allocating: going from 1 to 2 MiB asks for 1 MiB
  // more.
  if (!GrowPeerMemory(&p.frame.memory, capacity - d.capacity)) {
    *error = "frame data over the process's limit for peers (" +
             std::to_string(PeerMemory::InUse() >> 20) + " MiB held)";
    return false;
  }
  // realloc keeps the bytes received so far. On failure the old block is still valid and owned by
  // d, so the result must not overwrite d.data before the check.
  void* grown = std::realloc(d.data, capacity);
  if (grown == nullptr) {
    *error = "out of memory for a frame";
    return false;
  }
  d.data = static_cast<uint8_t*>(grown);
  d.capacity = capacity;
  partial_bytes_.store(p.frame.memory.bytes());
  return true;
}

Session::ReadResult Session::RefuseFrame() {
  // Nothing of a refused frame stays behind for another reader.
  partial_ = Partial();
  stage_begin_ = stage_end_ = 0;
  mid_frame_.store(false);
  partial_bytes_.store(0);
  return ReadResult::kBad;
}

Session::ReadResult Session::NextPiece(uint8_t** buffer, size_t* want, std::string* error) {
  Partial& p = partial_;
  FrameHeader& h = p.frame.header;
  if (p.header_got < sizeof(FrameHeader)) {
    *buffer = reinterpret_cast<uint8_t*>(&h) + p.header_got;
    *want = sizeof(FrameHeader) - p.header_got;
  } else if (p.objects_got < h.object_count * sizeof(WireObject)) {
    *buffer = reinterpret_cast<uint8_t*>(p.frame.objects.data()) + p.objects_got;
    *want = h.object_count * sizeof(WireObject) - p.objects_got;
  } else if (p.frame.data.size < h.data_size) {
    DataBuffer& d = p.frame.data;
    if (d.size == d.capacity && !GrowData(p, error)) return ReadResult::kBad;
    *buffer = d.data + d.size;
    *want = std::min<size_t>(d.capacity, h.data_size) - d.size;  // a kept buffer may be larger
  } else {
    return ReadResult::kFrame;  // whole
  }
  return ReadResult::kAgain;
}

ssize_t Session::ReceivePiece(uint8_t* buffer, size_t want, int flags, bool* staged,
                              bool* stamped) {
  *staged = false;
  if (stage_begin_ < stage_end_) {
    size_t n = std::min(want, stage_end_ - stage_begin_);
    std::memcpy(buffer, stage_.get() + stage_begin_, n);
    stage_begin_ += n;
    return static_cast<ssize_t>(n);
  }
  if (want >= kStageBytes / 2) {
    ssize_t n = ReceiveWithDescriptors(fd_.get(), buffer, want, flags, &received_fds_);
    if (n > 0) {
      last_input_.store(Now());
      *stamped = true;
    }
    return n;
  }
  // Small pieces go through the stage: one recv takes a whole small frame.
  ssize_t n = ReceiveWithDescriptors(fd_.get(), stage_.get(), kStageBytes, flags, &received_fds_);
  if (n > 0) {
    stage_begin_ = 0;
    stage_end_ = static_cast<size_t>(n);
    last_input_.store(Now());
    *staged = *stamped = true;
  }
  return n;
}

bool Session::TakePiece(size_t got, std::string* error) {
  Partial& p = partial_;
  FrameHeader& h = p.frame.header;
  if (p.header_got < sizeof(FrameHeader)) {
    p.header_got += got;
    if (p.header_got == sizeof(FrameHeader)) {
      if (!CheckHeader(h, error)) return false;
      p.frame.objects.resize(h.object_count);
    }
  } else if (p.objects_got < h.object_count * sizeof(WireObject)) {
    p.objects_got += got;
  } else {
    p.frame.data.size += got;
  }
  return true;
}

Session::ReadResult Session::ReadFrame(ReadWait wait, Frame* out, std::string* error) {
  Partial& p = partial_;
  // The time of the peer's latest input, once per receive.
  bool stamped = false;
  for (;;) {
    if (!p.started()) {
      ReadResult staged = TakeStagedFrame(out, error);
      if (staged == ReadResult::kBad) return RefuseFrame();
      if (staged == ReadResult::kFrame) return staged;
    }
    uint8_t* buffer = nullptr;
    size_t want = 0;
    ReadResult piece = NextPiece(&buffer, &want, error);
    if (piece == ReadResult::kBad) return RefuseFrame();
    if (piece == ReadResult::kFrame) {
      *out = std::move(p.frame);
      p = Partial();
      mid_frame_.store(false);
      partial_bytes_.store(0);
      return ReadResult::kFrame;
    }
    // A stay waits only for a frame's first bytes.
    bool block = wait == ReadWait::kWhole || (wait == ReadWait::kFirstBytes && !p.started());
    bool staged = false;
    ssize_t n = ReceivePiece(buffer, want, block ? 0 : MSG_DONTWAIT, &staged, &stamped);
    if (staged) continue;
    if (received_fds_.size() > 1) {
      *error = "more descriptors than frames that carry them";
      return ReadResult::kBad;
    }
    if (n > 0) {
      if (!p.started()) {
        // Bytes read ahead earlier may start it: its start counts as input.
        if (!stamped) last_input_.store(Now());
        stamped = true;
        mid_frame_.store(true);
      }
      if (!TakePiece(static_cast<size_t>(n), error)) return RefuseFrame();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return ReceiveFailed(n, p.started(), error);
  }
}

Session::ReadResult Session::ReceiveFailed(ssize_t n, bool mid_frame, std::string* error) {
  if (n == 0) {
    if (!mid_frame) return ReadResult::kEnd;
    *error = "truncated frame";
    return RefuseFrame();
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kAgain;
  if (errno == ECONNRESET || errno == EPIPE) {
    RefuseFrame();
    return ReadResult::kEnd;
  }
  *error = std::string("recv: ") + std::strerror(errno);
  return RefuseFrame();
}

// On kAgain stage_begin_ has not moved, so ReadFrame reads the same bytes again by pieces and
// checks the header again.
Session::ReadResult Session::TakeStagedFrame(Frame* out, std::string* error) {
  size_t staged = stage_end_ - stage_begin_;
  if (staged < sizeof(FrameHeader)) return ReadResult::kAgain;
  const uint8_t* at = stage_.get() + stage_begin_;
  FrameHeader& h = out->header;
  std::memcpy(&h, at, sizeof(h));
  if (!CheckHeader(h, error)) return ReadResult::kBad;
  size_t objects = size_t{h.object_count} * sizeof(WireObject);
  size_t whole = sizeof(h) + objects + h.data_size;
  if (staged < whole) return ReadResult::kAgain;  // read piece by piece
  out->objects.resize(h.object_count);
  if (objects > 0) std::memcpy(out->objects.data(), at + sizeof(h), objects);
  // The data is not copied: this points into the stage and holds only until a later receive
  // refills it, so it must be used before the next read.
  out->staged_data = at + sizeof(h) + objects;
  stage_begin_ += whole;
  return ReadResult::kFrame;
}

// Handles release and ring frames itself and keeps reading, so a caller gets kFrame only for a
// decoded transaction or reply.
Session::ReadResult Session::ReadDecoded(ReadWait wait, Frame* frame, std::string* error,
                                         const ReplyInto* into) {
  for (;;) {
    ReadResult result = ReadFrame(wait, frame, error);
    if (result != ReadResult::kFrame) return result;
    // After one frame the wait is over: if that was only a release, the next pass returns kAgain
    // instead of blocking.
    if (wait == ReadWait::kFirstBytes) wait = ReadWait::kNone;
    if (frame->header.type == kRingAck) {
      OnRingAck();
      continue;
    }
    if (frame->header.type == kRingSetup) {
      if (!AttachRing(error)) return ReadResult::kBad;
      continue;
    }
    if (frame->header.type != kRelease) {
      return Decode(*frame, error, into) ? ReadResult::kFrame : ReadResult::kBad;
    }
    // The code field carries a count, as FlushLocked fills it; counts above UINT32_MAX arrive as
    // several frames.
    if (!table_.Release(frame->header.target, frame->header.code)) {
      *error = "release of an object not sent";
      return ReadResult::kBad;
    }
  }
}


bool Session::GrowPeerMemory(PeerMemory* memory, size_t bytes) {
  if (memory->Grow(bytes)) return true;
  return Process::Get().ReclaimPeerMemory(this, [&] { return memory->Grow(bytes); });
}

size_t Session::StalledBytes(Clock::time_point now) const {
  if (!mutex_.try_lock()) return 0;  // busy is not stalled
  size_t held = closed_ ? 0 : StalledBytesLocked(now);
  mutex_.unlock();
  return held;
}

size_t Session::StalledBytesLocked(Clock::time_point now) const {
  size_t held = 0;
  bool output = OutputPendingLocked() || ring_out_.bytes_waiting() > 0;
  if (output && now - output_.last_output() >= kPeerStallTime) {
    held += output_.queued_bytes() + ring_out_.bytes_waiting();
  }
  if (mid_frame_.load() && now.time_since_epoch().count() - last_input_.load() >=
                               Clock::duration(kPeerStallTime).count()) {
    held += partial_bytes_.load();
  }
  return held;
}

}  // namespace vesk::binder
