// Session: framing, the read seat and the watch, routing of frames, the
// outgoing queue, and the end of a connection.
#include "session.h"

#define LOG_TAG "binder_ndk"

#include <log/log.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "calling_identity.h"
#include "error_lines.h"
#include "fd_passing.h"
#include "parcel.h"
#include "remote_binder.h"
#include "thread_pool.h"

namespace vesk::binder {
namespace {

bool FitsInFrame(const std::vector<WireObject>& objects, size_t size) {
  return size <= kMaxFrameData && objects.size() <= kMaxFrameObjects;
}

// The header as it goes on the wire: magic, version and the counts filled in.
FrameHeader Stamped(const FrameHeader& header, const std::vector<WireObject>& objects,
                    size_t size) {
  FrameHeader stamped = header;
  stamped.magic = kFrameMagic;
  stamped.version = kWireVersion;
  stamped.object_count = static_cast<uint32_t>(objects.size());
  stamped.data_size = static_cast<uint32_t>(size);
  return stamped;
}

// The incoming call this thread is running, so that a call it makes back on
// the same connection is marked as nested in it.
struct IncomingCall {
  const Session* session = nullptr;
  uint64_t call_id = 0;
};
thread_local IncomingCall t_incoming;

class IncomingCallScope {
 public:
  IncomingCallScope(const Session* session, uint64_t call_id) : saved_(t_incoming) {
    t_incoming = IncomingCall{session, call_id};
  }
  ~IncomingCallScope() { t_incoming = saved_; }

 private:
  IncomingCall saved_;
};

constexpr size_t kFirstDataChunk = size_t{1} << 20;
constexpr size_t kStageBytes = 16384;
// Queued frames up to this size are admitted whatever the process-wide
// memory total (each connection's queue is bounded on its own).
constexpr size_t kSmallFrameBytes = sizeof(FrameHeader) + 4096;
constexpr size_t kReleasesPerChunk = 256;
// Frames with up to this much data are read into one buffer kept for the
// next frame.
constexpr size_t kSpareDataBytes = 16384;
constexpr size_t kSpareDataFloor = 512;

Session::Clock::rep Now() { return Session::Clock::now().time_since_epoch().count(); }

}  // namespace

Session::DataBuffer::DataBuffer(DataBuffer&& other) noexcept
    : data(other.data), size(other.size), capacity(other.capacity) {
  other.data = nullptr;
  other.size = other.capacity = 0;
}

Session::DataBuffer& Session::DataBuffer::operator=(DataBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data);
    data = other.data;
    size = other.size;
    capacity = other.capacity;
    other.data = nullptr;
    other.size = other.capacity = 0;
  }
  return *this;
}

Session::DataBuffer::~DataBuffer() { std::free(data); }

Session::Session(android::base::unique_fd fd, uint64_t key)
    : fd_(std::move(fd)), key_(key), stage_(new uint8_t[kStageBytes]) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::Make(android::base::unique_fd fd, AIBinder* root) {
  std::shared_ptr<Session> session(new Session(std::move(fd), Process::Get().NewKey()));
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  if (getsockopt(session->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    session->peer_pid_ = cred.pid;
    session->peer_uid_ = cred.uid;
  }
  if (root != nullptr) {
    session->is_client_ = false;
    session->table_.ExportRoot(root);
    // Bounds a serving thread's blocking read after a call; any other
    // blocking reader polls when it passes.
    struct timeval spell {};
    spell.tv_usec = std::chrono::microseconds(kStaySpell).count();
    session->stays_on_ =
        setsockopt(session->fd(), SOL_SOCKET, SO_RCVTIMEO, &spell, sizeof(spell)) == 0;
  }
  session->armed_ = EPOLLIN | EPOLLRDHUP;
  Process::Get().AddSession(session, session->armed_);
  return session;
}

bool Session::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

ndk::SpAIBinder Session::RootProxy() {
  ndk::SpAIBinder proxy = table_.FindProxy(kRootObjectId);
  if (proxy.get() != nullptr) return proxy;
  return table_.ReceiveProxy(kRootObjectId, shared_from_this());
}

// ---- Reading ----

bool Session::CheckHeader(const FrameHeader& h, std::string* error) const {
  if (h.magic != kFrameMagic || h.version != kWireVersion) {
    *error = "bad frame magic or version";
  } else if (h.type != kTransaction && h.type != kReply && h.type != kRelease &&
             h.type != kRingSetup) {
    *error = "unknown frame type " + std::to_string(h.type);
  } else if (h.data_size > kMaxFrameData || h.object_count > kMaxFrameObjects) {
    *error = "frame of " + std::to_string(h.data_size) + " bytes and " +
             std::to_string(h.object_count) + " objects is over the limit";
  } else if ((h.type == kRelease || h.type == kRingSetup) &&
             (h.data_size != 0 || h.object_count != 0)) {
    *error = "release or ring frame with a body";
  } else if (h.type == kReply && !CheckLargeArrayFrame(h, error)) {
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
  } else if (h.type == kTransaction && !CheckLargeRequestFrame(h, error)) {
    return false;
  } else {
    return true;
  }
  return false;
}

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
  if (!p.frame.memory.Grow(capacity - d.capacity)) {
    *error = "frame data over the process's limit for peers (" +
             std::to_string(PeerMemory::InUse() >> 20) + " MiB held)";
    return false;
  }
  void* grown = std::realloc(d.data, capacity);
  if (grown == nullptr) {
    *error = "out of memory for a frame";
    return false;
  }
  d.data = static_cast<uint8_t*>(grown);
  d.capacity = capacity;
  return true;
}

Session::ReadResult Session::ReadFrame(ReadWait wait, Frame* out, std::string* error) {
  Partial& p = partial_;
  FrameHeader& h = p.frame.header;
  auto refuse = [&] {
    // Nothing of a refused frame stays behind for another reader.
    p = Partial();
    stage_begin_ = stage_end_ = 0;
    mid_frame_.store(false);
    return ReadResult::kBad;
  };
  for (;;) {
    uint8_t* buffer;
    size_t want;
    if (p.header_got < sizeof(FrameHeader)) {
      buffer = reinterpret_cast<uint8_t*>(&h) + p.header_got;
      want = sizeof(FrameHeader) - p.header_got;
    } else if (p.objects_got < h.object_count * sizeof(WireObject)) {
      buffer = reinterpret_cast<uint8_t*>(p.frame.objects.data()) + p.objects_got;
      want = h.object_count * sizeof(WireObject) - p.objects_got;
    } else if (p.frame.data.size < h.data_size) {
      DataBuffer& d = p.frame.data;
      if (d.size == d.capacity && !GrowData(p, error)) return refuse();
      buffer = d.data + d.size;
      want = std::min<size_t>(d.capacity, h.data_size) - d.size;  // a kept buffer may be larger
    } else {
      *out = std::move(p.frame);
      p = Partial();
      mid_frame_.store(false);
      return ReadResult::kFrame;
    }
    ssize_t n;
    // A stay waits only for a frame's first bytes.
    bool block = wait == ReadWait::kWhole || (wait == ReadWait::kFirstBytes && !p.started());
    int flags = block ? 0 : MSG_DONTWAIT;
    if (stage_begin_ < stage_end_) {
      n = static_cast<ssize_t>(std::min(want, stage_end_ - stage_begin_));
      std::memcpy(buffer, stage_.get() + stage_begin_, static_cast<size_t>(n));
      stage_begin_ += static_cast<size_t>(n);
    } else if (want >= kStageBytes / 2) {
      n = ReceiveWithDescriptors(fd_.get(), buffer, want, flags, &received_fds_);
    } else {
      // Small pieces go through the stage: one recv takes a whole small frame.
      n = ReceiveWithDescriptors(fd_.get(), stage_.get(), kStageBytes, flags, &received_fds_);
      if (n > 0) {
        stage_begin_ = 0;
        stage_end_ = static_cast<size_t>(n);
        last_input_.store(Now());
        continue;
      }
    }
    if (received_fds_.size() > 1) {
      *error = "more descriptors than frames that carry them";
      return ReadResult::kBad;
    }
    if (n > 0) {
      size_t got = static_cast<size_t>(n);
      if (p.header_got < sizeof(FrameHeader)) {
        if (p.header_got == 0) {
          last_input_.store(Now());
          mid_frame_.store(true);
        }
        p.header_got += got;
        if (p.header_got == sizeof(FrameHeader)) {
          if (!CheckHeader(h, error)) return refuse();
          p.frame.objects.resize(h.object_count);
        }
      } else if (p.objects_got < h.object_count * sizeof(WireObject)) {
        p.objects_got += got;
      } else {
        p.frame.data.size += got;
        last_input_.store(Now());
      }
      continue;
    }
    if (n == 0) {
      if (!p.started()) return ReadResult::kEnd;
      *error = "truncated frame";
      return refuse();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kAgain;
    if (errno == ECONNRESET || errno == EPIPE) {
      refuse();
      return ReadResult::kEnd;
    }
    *error = std::string("recv: ") + std::strerror(errno);
    return refuse();
  }
}

Session::ReadResult Session::ReadDecoded(ReadWait wait, Frame* frame, std::string* error) {
  for (;;) {
    ReadResult result = ReadFrame(wait, frame, error);
    if (result != ReadResult::kFrame) return result;
    if (wait == ReadWait::kFirstBytes) wait = ReadWait::kNone;
    if (frame->header.type == kRingSetup) {
      if (!AttachRing(error)) return ReadResult::kBad;
      continue;
    }
    if (frame->header.type != kRelease) {
      return Decode(*frame, error) ? ReadResult::kFrame : ReadResult::kBad;
    }
    if (!table_.Release(frame->header.target, frame->header.code)) {
      *error = "release of an object not sent";
      return ReadResult::kBad;
    }
  }
}

bool Session::WaitingLocked(uint64_t call_id) const {
  return std::find(waiting_.begin(), waiting_.end(), call_id) != waiting_.end();
}

void Session::StopWaitingLocked(uint64_t call_id) {
  auto found = std::find(waiting_.begin(), waiting_.end(), call_id);
  if (found == waiting_.end()) return;
  *found = waiting_.back();
  waiting_.pop_back();
}

Session::Route Session::RouteLocked(Frame* frame, uint64_t waiting_for, std::string* error) {
  const FrameHeader& h = frame->header;
  if (h.type == kTransaction && (h.flags & kCallLargeArrays) != 0 &&
      !TakeLargeArrayTable(frame, error)) {
    return Route::kBad;
  }
  if (h.type == kReply) {
    if (h.call_id == waiting_for && waiting_for != 0) return Route::kMine;
    if (!WaitingLocked(h.call_id)) {
      *error = "reply to no call";
      return Route::kBad;
    }
    replies_[h.call_id] = std::move(*frame);
    changed_.notify_all();
    return Route::kHandled;
  }
  ++calls_in_flight_;
  if (h.nested_in != 0 && h.nested_in != waiting_for && WaitingLocked(h.nested_in)) {
    nested_[h.nested_in].push_back(std::move(*frame));
    changed_.notify_all();
    return Route::kHandled;
  }
  if ((h.flags & FLAG_ONEWAY) != 0) {
    // One at a time per object, in the order read.
    auto found = oneway_.find(h.target);
    if (found != oneway_.end()) {
      if (oneway_waiting_ >= kMaxOnewayWaitingHard) {
        *error = "too many one-way calls waiting to run";
        return Route::kBad;
      }
      ++oneway_waiting_;
      found->second.push_back(std::move(*frame));
      return Route::kHandled;
    }
    oneway_[h.target];
  }
  return Route::kRun;
}

bool Session::ReadingPausedLocked() const { return oneway_waiting_ >= kMaxOnewayWaiting; }

void Session::ArmLocked() {
  if (closed_) return;
  uint32_t want = 0;
  if (!reading_ && !staying_ && !input_ended_ && !ReadingPausedLocked()) {
    want |= EPOLLIN | EPOLLRDHUP;
  }
  if (OutputPendingLocked()) want |= EPOLLOUT;
  // Unarmed stays unarmed while nothing is wanted: a hung-up socket would
  // report itself again and again.
  if (want == 0 || want == armed_) return;
  armed_ = want;
  Process::Get().ArmSession(fd_.get(), key_, want);
}

void Session::DisarmInputLocked() {
  // The reply comes to the caller that waits for it: a pool thread woken by
  // it would only find the seat taken. Without a pool nobody waits on the
  // watch, and it may stay as it is.
  if ((armed_ & EPOLLIN) == 0 || !Process::Get().started()) return;
  armed_ &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
  Process::Get().ArmSession(fd_.get(), key_, armed_);
}

void Session::ReleaseSeatLocked() {
  reading_ = false;
  changed_.notify_all();
  if (closed_) {
    partial_ = Partial();  // never decoded, so it holds no binder references
    return;
  }
  ResumeReadingLocked();
}

void Session::ResumeReadingLocked() {
  if (closed_ || reading_) return;
  // Bytes read ahead raise no event: a pool task reads them.
  if (stage_begin_ < stage_end_ && !ReadingPausedLocked() && !input_ended_ &&
      Process::Get().started()) {
    std::weak_ptr<Session> weak = weak_from_this();
    Process::Get().Post([weak] {
      if (auto self = weak.lock()) self->Serve();
    });
    return;
  }
  ArmLocked();
}

void Session::CloseHoldingSeat(std::unique_lock<std::mutex>& lock, const std::string& error) {
  lock.unlock();
  Close(error.c_str());
  lock.lock();
  ReleaseSeatLocked();
}

bool Session::EndOfInputLocked() {
  input_ended_ = true;
  changed_.notify_all();  // callers waiting for replies: none will come
  return FinishedLocked();
}

bool Session::FinishedLocked() const {
  return input_ended_ && calls_in_flight_ == 0 && !OutputPendingLocked();
}

// ---- Calls in ----

void Session::OnEvents(uint32_t events) {
  std::shared_ptr<Session> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = 0;  // one-shot: the watch is off until armed again
  }
  if ((events & EPOLLOUT) != 0) FlushAndFinish();
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) Serve();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reading_) ArmLocked();
}

void Session::Serve() {
  std::shared_ptr<Session> self = shared_from_this();
  std::unique_lock<std::mutex> lock(mutex_);
  // A seat holder arms the watch when it leaves; after the end of input
  // nothing more is read; one-way calls waiting in numbers resume reading
  // once they have run.
  if (closed_ || reading_ || input_ended_ || ReadingPausedLocked()) return;
  reading_ = true;
  ReadWait wait = ReadWait::kNone;
  for (;;) {
    lock.unlock();
    Frame frame;
    std::string error;
    ReadResult result = ReadDecoded(wait, &frame, &error);
    wait = ReadWait::kNone;
    lock.lock();
    staying_ = false;  // a stay goes on only with a call to run (StayOnLocked)
    if (result == ReadResult::kAgain) {
      ReleaseSeatLocked();
      return;
    }
    if (result == ReadResult::kEnd) {
      bool finished = EndOfInputLocked();
      ReleaseSeatLocked();
      lock.unlock();
      if (finished) Close(nullptr);
      return;
    }
    Route route = result == ReadResult::kFrame ? RouteLocked(&frame, 0, &error) : Route::kBad;
    if (route == Route::kHandled && !ReadingPausedLocked()) continue;
    if (route == Route::kHandled) {
      // One-way calls wait in numbers: read on once they have run.
      ReleaseSeatLocked();
      return;
    }
    if (route == Route::kBad) {
      CloseHoldingSeat(lock, error);
      lock.unlock();
      return;
    }
    uint64_t ticket = 0;
    bool stay = StayOnLocked(&ticket);
    ReleaseSeatLocked();
    bool watch = stay && !rescue_watched_;
    if (watch) rescue_watched_ = true;
    lock.unlock();
    if (watch) Process::Get().WatchLongCalls(self);
    RunAdmitted(std::move(frame));
    lock.lock();
    if (!stay || !ResumeStayLocked(ticket)) return;
    wait = ReadWait::kFirstBytes;
  }
}

bool Session::StayOnLocked(uint64_t* ticket) {
  // Bytes read ahead hold more calls: another thread reads them at once.
  staying_ = stays_on_ && stage_begin_ == stage_end_ && !ReadingPausedLocked();
  if (!staying_) return false;
  stay_call_start_ = Clock::now();
  *ticket = ++stay_ticket_;
  return true;
}

bool Session::ResumeStayLocked(uint64_t ticket) {
  // Rescued: the watch has the input, or another thread stays on now.
  if (closed_ || !staying_ || ticket != stay_ticket_) return false;
  stay_call_start_ = {};
  // With no other thread watching, staying on would keep the pool from the
  // other connections: the thread goes back to the pool. Whoever holds the
  // seat arms the watch when it leaves.
  if (reading_ || input_ended_ || ReadingPausedLocked() || !Process::Get().HasIdleThread()) {
    staying_ = false;
    ResumeReadingLocked();
    return false;
  }
  reading_ = true;
  return true;
}

bool Session::RescueLongCall(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_ && staying_) {
    bool running = stay_call_start_ != Clock::time_point{};
    if (!running || now - stay_call_start_ < kStayRescue) return true;
    staying_ = false;
    ResumeReadingLocked();
  }
  rescue_watched_ = false;
  return false;
}

void Session::RunAdmitted(Frame frame) {
  Process::Get().NoteBusy();
  bool oneway = (frame.header.flags & FLAG_ONEWAY) != 0;
  uint64_t target = frame.header.target;
  Execute(std::move(frame));
  if (!oneway) return;
  for (;;) {
    Frame next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = oneway_.find(target);
      if (found == oneway_.end()) return;  // closed meanwhile
      if (found->second.empty()) {
        oneway_.erase(found);
        return;
      }
      next = std::move(found->second.front());
      found->second.pop_front();
      --oneway_waiting_;
      if (oneway_waiting_ + 1 == kMaxOnewayWaiting) changed_.notify_all();
      ResumeReadingLocked();  // reading may have paused for the calls waiting
    }
    Execute(std::move(next));
  }
}

void Session::Execute(Frame frame) {
  const FrameHeader h = frame.header;
  ParcelPtr reply_parcel(NewParcel());
  AParcel& reply = *reply_parcel;
  ReplySink sink(this, h.call_id);
  if ((h.flags & FLAG_ONEWAY) == 0) reply.SetLargeSink(&sink);
  if (!frame.large_arrays.empty()) ExpectLargeArrays(frame);
  binder_status_t status;
  {
    ScopedCallingIdentity identity(peer_pid_, peer_uid_);
    IncomingCallScope scope(this, h.call_id);
    status = frame.target.get()->Transact(h.code, frame.parcel.get(), &reply, h.flags);
  }
  // Out-arrays the caller announced stay counted until their copy in the
  // reply has gone to the socket or the queue.
  PeerMemory announced;
  if (frame.parcel) announced = std::move(frame.parcel->announced());
  frame = Frame();  // the call's references go before the reply is sent
  if ((h.flags & FLAG_ONEWAY) == 0) {
    FrameHeader header{};
    header.type = kReply;
    header.call_id = h.call_id;
    std::vector<WireObject> objects;
    std::vector<uint64_t> exported;
    if (status == STATUS_OK) status = Encode(reply, &objects, &exported);
    if (status == STATUS_OK) {
      header.code = static_cast<uint32_t>(STATUS_OK);
      status = Send(header, objects, reply.data(), reply.size(), SendKind::kReply);
      if (status == STATUS_NO_MEMORY) {
        for (uint64_t id : exported) table_.Release(id, 1);
      }
    }
    if (status != STATUS_OK && status != STATUS_DEAD_OBJECT) {
      header.code = static_cast<uint32_t>(status);
      Send(header, {}, nullptr, 0, SendKind::kReply);
    }
  }
  CallDone();
}

void Session::CallDone() {
  bool finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --calls_in_flight_;
    finished = !closed_ && FinishedLocked();
  }
  if (finished) Close(nullptr);
}

// ---- Calls out ----

binder_status_t Session::Transact(uint64_t target, transaction_code_t code, const AParcel* in,
                                  AParcel* out, binder_flags_t flags) {
  if (closed()) return STATUS_DEAD_OBJECT;
  std::vector<WireObject> objects;
  std::vector<uint64_t> exported;
  binder_status_t status = Encode(*in, &objects, &exported);
  if (status != STATUS_OK) return status;
  FrameHeader header{};
  header.type = kTransaction;
  header.target = target;
  header.code = code;
  header.flags = flags;
  if ((flags & FLAG_ONEWAY) != 0) {
    // Large arrays stay in the frame: the ring's sender waits until the
    // receiver has taken the bytes, and a one-way call never waits for it.
    status = Send(header, objects, in->data(), in->size(), SendKind::kOneway);
    if (status != STATUS_OK) {
      for (uint64_t id : exported) table_.Release(id, 1);
    }
    return status;
  }
  header.call_id = next_call_id_.fetch_add(1);
  if (t_incoming.session == this) header.nested_in = t_incoming.call_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || input_ended_) return STATUS_DEAD_OBJECT;
    waiting_.push_back(header.call_id);
    // Before the call goes out, so that its reply can never fire the watch;
    // whoever reads the reply gives the seat back and arms it again.
    DisarmInputLocked();
  }
  status = SendCall(header, objects, *in);
  Frame reply;
  if (status == STATUS_OK) status = WaitForReply(header.call_id, &reply);
  if (status != STATUS_OK) {
    Frame stale;
    std::deque<Frame> stale_nested;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      StopWaitingLocked(header.call_id);
      if (!reading_) ArmLocked();
      auto found = replies_.find(header.call_id);
      if (found != replies_.end()) {
        stale = std::move(found->second);
        replies_.erase(found);
      }
      auto nested = nested_.find(header.call_id);
      if (nested != nested_.end()) {
        stale_nested = std::move(nested->second);
        nested_.erase(nested);
      }
    }
    return status;
  }
  status = static_cast<int32_t>(reply.header.code);
  if (status != STATUS_OK) return status;
  out->TakeContent(reply.parcel.get());
  if ((reply.header.flags & kReplyLargeArray) != 0) {
    ExpectReplyRest(out, header.call_id, reply.header.target);
  }
  return STATUS_OK;
}

bool Session::OutputPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return OutputPendingLocked();
}

bool Session::PollSocket() {
  struct pollfd poll_fd {
    fd_.get(), POLLIN, 0
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    if (OutputPendingLocked()) poll_fd.events |= POLLOUT;
  }
  int n;
  do {
    n = poll(&poll_fd, 1, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if ((poll_fd.revents & POLLOUT) != 0) FlushAndFinish();
  return true;
}

binder_status_t Session::WaitForReply(uint64_t call_id, Frame* reply) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto found = replies_.find(call_id);
    if (found != replies_.end()) {
      *reply = std::move(found->second);
      replies_.erase(found);
      // A reply carrying a large array goes on in later frames.
      if ((reply->header.flags & kReplyLargeArray) == 0) StopWaitingLocked(call_id);
      return STATUS_OK;
    }
    if (closed_ || input_ended_) return STATUS_DEAD_OBJECT;
    auto nested = nested_.find(call_id);
    if (nested != nested_.end() && !nested->second.empty()) {
      Frame frame = std::move(nested->second.front());
      nested->second.pop_front();
      lock.unlock();
      Execute(std::move(frame));
      lock.lock();
      continue;
    }
    // One-way calls waiting in numbers are run by the pool before this
    // thread reads on (the reply is behind them), unless it is itself
    // running a call of this connection and so may hold them up.
    bool hold_back = ReadingPausedLocked() && Process::Get().started() && t_incoming.session != this;
    if (reading_ || hold_back) {
      changed_.wait(lock);
      continue;
    }
    reading_ = true;
    DisarmInputLocked();  // a reader before us may have armed it
    // While output waits, poll for room as well as for input; else a
    // blocking read (Close's shutdown ends it).
    bool output = OutputPendingLocked();
    lock.unlock();
    Frame frame;
    std::string error;
    ReadResult result;
    while ((result = ReadDecoded(output ? ReadWait::kNone : ReadWait::kWhole, &frame,
                                 &error)) == ReadResult::kAgain) {
      if (!PollSocket()) break;
      output = OutputPending();
    }
    lock.lock();
    if (result == ReadResult::kAgain || result == ReadResult::kEnd) {
      bool finished = result == ReadResult::kEnd && EndOfInputLocked();
      ReleaseSeatLocked();
      if (result == ReadResult::kAgain) return STATUS_DEAD_OBJECT;  // closed
      if (finished) {
        lock.unlock();
        Close(nullptr);
        lock.lock();
      }
      continue;
    }
    Route route = result == ReadResult::kFrame ? RouteLocked(&frame, call_id, &error) : Route::kBad;
    if (route == Route::kBad) {
      CloseHoldingSeat(lock, error);
      lock.unlock();
      frame = Frame();
      lock.lock();
      continue;
    }
    ReleaseSeatLocked();
    if (route == Route::kMine) {
      if ((frame.header.flags & kReplyLargeArray) == 0) StopWaitingLocked(call_id);
      *reply = std::move(frame);
      return STATUS_OK;
    }
    if (route == Route::kHandled) continue;
    lock.unlock();
    if (frame.header.nested_in == call_id || !Process::Get().started()) {
      // Nested in our call, or no pool to take it: this thread runs it.
      RunAdmitted(std::move(frame));
    } else {
      auto self = shared_from_this();
      auto shared = std::make_shared<Frame>(std::move(frame));
      Process::Get().Post([self, shared] { self->RunAdmitted(std::move(*shared)); });
    }
    frame = Frame();
    lock.lock();
  }
}

void Session::ProxyGone(RemoteBinder* proxy) {
  uint32_t count = table_.ProxyGone(proxy);
  const char* refused = nullptr;
  bool failed = false;
  if (count > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      // Counted per object: however many proxies come and go, one entry each.
      uint64_t& pending = releases_[proxy->id()];
      pending += count;
      if (releases_.size() > kMaxPendingReleases) {
        refused = "peer does not read: too many releases waiting";
      } else {
        failed = !FlushLocked();
        ArmLocked();
      }
    }
  }
  if (refused != nullptr) {
    Close(refused);
  } else if (failed) {
    Close(nullptr);
  } else if (is_client_ && table_.Empty()) {
    // A client's connection ends once nothing on either side refers across it.
    Close(nullptr);
  }
}

// ---- Parcels on the wire ----

binder_status_t Session::Encode(const AParcel& parcel, std::vector<WireObject>* objects,
                                std::vector<uint64_t>* exported) {
  for (const ParcelObject& object : parcel.objects()) {
    AIBinder* binder = object.binder.get();
    WireObject wire{object.offset, 0, 0};
    if (!binder->IsRemote()) {
      wire.kind = kSenderObject;
      wire.id = table_.Export(binder);
      if (wire.id == 0) return STATUS_DEAD_OBJECT;
      exported->push_back(wire.id);
    } else {
      auto* proxy = static_cast<RemoteBinder*>(binder);
      // A proxy can only go back to its owner: there is no path to a third process.
      if (proxy->session() != this) return STATUS_INVALID_OPERATION;
      wire.kind = kReceiverObject;
      wire.id = proxy->id();
    }
    objects->push_back(wire);
  }
  return STATUS_OK;
}

bool Session::Decode(Frame& frame, std::string* error) {
  if (frame.header.type == kTransaction) {
    frame.target = table_.FindExport(frame.header.target);
    if (frame.target.get() == nullptr) {
      *error = "call to an unknown object id";
      return false;
    }
  }
  frame.parcel.reset(NewParcel());
  AParcel* parcel = frame.parcel.get();
  DataBuffer& d = frame.data;
  if (d.size <= kSpareDataBytes) {
    // Small data is copied into the parcel's own buffer; the read buffer
    // serves the next frame.
    if (parcel->Assign(d.data, d.size) != STATUS_OK) {
      *error = "out of memory for a frame";
      return false;
    }
    d.size = 0;
    spare_data_ = std::move(d);
  } else {
    parcel->Adopt(d.data, d.size, d.capacity);
    d.data = nullptr;
    d.size = d.capacity = 0;
  }
  for (size_t i = 0; i < frame.objects.size(); ++i) {
    const WireObject& wire = frame.objects[i];
    FlatBinder flat{};
    if (wire.offset % 4 != 0 || size_t{wire.offset} + sizeof(flat) > parcel->size()) {
      *error = "binder object outside the parcel";
      return false;
    }
    std::memcpy(&flat, parcel->data() + wire.offset, sizeof(flat));
    if (flat.kind != kFlatBinder || flat.index != i) {
      *error = "binder object does not match the parcel";
      return false;
    }
    ndk::SpAIBinder binder;
    if (wire.kind == kSenderObject) {
      binder = table_.ReceiveProxy(wire.id, shared_from_this());
    } else if (wire.kind == kReceiverObject) {
      binder = table_.FindExport(wire.id);
    }
    if (binder.get() == nullptr) {
      *error = "unknown binder object id";
      return false;
    }
    parcel->objects().push_back(ParcelObject{wire.offset, std::move(binder)});
  }
  return true;
}

// ---- Writing ----

binder_status_t Session::Send(const FrameHeader& header_in, const std::vector<WireObject>& objects,
                              const uint8_t* data, size_t size, SendKind kind, int pass_fd) {
  if (!FitsInFrame(objects, size)) return STATUS_NO_MEMORY;
  FrameHeader header = Stamped(header_in, objects, size);
  size_t object_bytes = objects.size() * sizeof(WireObject);
  size_t total = sizeof(header) + object_bytes + size;
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return STATUS_DEAD_OBJECT;
  if (kind != SendKind::kOneway && queued_bytes_ > kMaxUnreadBytes) {
    std::string reason = "peer does not read: " + std::to_string(queued_bytes_) + " bytes unread";
    lock.unlock();
    Close(reason.c_str());
    return STATUS_DEAD_OBJECT;
  }
  // A frame that may have to wait is counted whole before any of it goes:
  // once partly on the wire, it must follow whole.
  PeerMemory memory;
  if (total > kSmallFrameBytes && !memory.Grow(total)) {
    return kind == SendKind::kOneway ? STATUS_FAILED_TRANSACTION : STATUS_NO_MEMORY;
  }
  size_t sent = 0;
  if (!OutputPendingLocked()) {
    // Nothing waits: try the socket at once, without blocking.
    struct iovec iov[3] = {{&header, sizeof(header)},
                           {const_cast<WireObject*>(objects.data()), object_bytes},
                           {const_cast<uint8_t*>(data), size}};
    struct msghdr message {};
    message.msg_iov = iov;
    message.msg_iovlen = 3;
    ssize_t n;
    if (pass_fd >= 0) {
      n = SendWithDescriptor(fd_.get(), iov, 3, pass_fd, MSG_DONTWAIT);
    } else {
      do {
        n = sendmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      lock.unlock();
      Close(nullptr);
      return STATUS_DEAD_OBJECT;
    }
    sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent == total) return STATUS_OK;
  }
  if (kind == SendKind::kOneway && sent == 0 && queued_bytes_ + total > kMaxQueuedOnewayBytes) {
    return STATUS_FAILED_TRANSACTION;
  }
  size_t rest = total - sent;
  OutChunk chunk;
  if (sent == 0) chunk.pass_fd = pass_fd;
  memory.Shrink(sent);
  if (memory.bytes() == 0) memory.Force(rest);  // small frames: bounded per connection
  chunk.memory = std::move(memory);
  // The rest waits for the peer; the thread pool sends it when it can.
  chunk.bytes.resize(rest);
  size_t at = 0;
  auto append = [&](const void* bytes, size_t length) {
    size_t skip = sent > length ? length : sent;
    sent -= skip;
    if (length > skip) {
      std::memcpy(chunk.bytes.data() + at, static_cast<const uint8_t*>(bytes) + skip,
                  length - skip);
      at += length - skip;
    }
  };
  append(&header, sizeof(header));
  append(objects.data(), object_bytes);
  append(data, size);
  if (!OutputPendingLocked()) last_output_ = Clock::now();
  queued_bytes_ += rest;
  out_queue_.push_back(std::move(chunk));
  ArmLocked();
  return STATUS_OK;
}

bool Session::FlushLocked() {
  for (;;) {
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    failed = !FlushLocked();
    finished = FinishedLocked();
    ArmLocked();
  }
  if (failed || finished) Close(nullptr);
}

// ---- The end ----

void Session::CheckProgress(Clock::time_point now) {
  const char* reason = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    if (OutputPendingLocked() && now - last_output_ > std::chrono::seconds(kUnreadTimeoutSeconds)) {
      reason = "peer has left data unread for too long";
    }
  }
  if (reason == nullptr && mid_frame_.load() &&
      now.time_since_epoch().count() - last_input_.load() >
          Clock::duration(std::chrono::seconds(kUnfinishedFrameTimeoutSeconds)).count()) {
    reason = "peer has left a frame unfinished for too long";
  }
  if (reason != nullptr) Close(reason);
}

void Session::Close(const char* reason) {
  std::shared_ptr<Session> self = shared_from_this();
  std::deque<OutChunk> queued;
  std::unordered_map<uint64_t, std::deque<Frame>> oneway;
  std::unordered_map<uint64_t, std::deque<Frame>> nested;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    queued.swap(out_queue_);
    queued_bytes_ = 0;
    releases_.clear();
    oneway.swap(oneway_);
    nested.swap(nested_);
    AbortRingsLocked();
    // A frame left half read by the last reader goes now; a reader still
    // holding the seat drops its own when it leaves.
    if (!reading_) partial_ = Partial();
    changed_.notify_all();
  }
  if (reason != nullptr) LogConnectionError(peer_pid_, reason);
  Process::Get().RemoveSession(key_, fd_.get());
  // Wakes every thread blocked reading or polling this socket.
  shutdown(fd_.get(), SHUT_RDWR);
  ObjectTable::Drained drained = table_.Clear();
  std::vector<DeathNotice> notices;
  for (ndk::SpAIBinder& proxy : drained.proxies) {
    static_cast<RemoteBinder*>(proxy.get())->MarkDead(&notices);
  }
  drained.proxies.clear();
  drained.exports.clear();
  if (notices.empty()) return;
  if (Process::InPoolThread()) {
    for (const DeathNotice& notice : notices) notice.Deliver();
  } else {
    Process::Get().Post([notices = std::move(notices)] {
      for (const DeathNotice& notice : notices) notice.Deliver();
    });
  }
}

}  // namespace vesk::binder
