// Session: the read seat and the watch, routing of frames read, and the pool
// side: serving calls, staying on after them, running one-way calls in order.
#include "session.h"

#include <sys/epoll.h>

#include <algorithm>
#include <utility>

#include "calling_identity.h"
#include "incoming_call.h"
#include "thread_pool.h"

namespace vesk::binder {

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
    replies_[h.call_id].push_back(std::move(*frame));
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

bool Session::ReadingPausedLocked() const {
  return OnewayBackedUpLocked() || queued_bytes_ > kMaxUnreadBytes;
}

void Session::ArmLocked() {
  if (closed_) return;
  uint32_t want = 0;
  if (!reading_ && !staying_ && !parked_ && !input_ended_ && !ReadingPausedLocked()) {
    want |= EPOLLIN | EPOLLRDHUP;
  }
  if (OutputPendingLocked()) want |= EPOLLOUT;
  // Unarmed stays unarmed while nothing is wanted: a hung-up socket would
  // report itself again and again.
  if (want == 0 || want == armed_) return;
  armed_ = want;
  bool add = !watched_;
  watched_ = true;
  if (!Process::Get().ArmSession(fd_.get(), key_, want, add)) WatchFailedLocked();
}

void Session::UnwatchLocked() {
  armed_ = 0;
  watched_ = false;
  Process::Get().UnwatchSession(fd_.get());
}

void Session::WatchFailedLocked() {
  // Input nobody would ever read: the connection ends (on a pool thread, as
  // this thread holds the lock).
  std::weak_ptr<Session> weak = weak_from_this();
  Process::Get().Post([weak] {
    if (auto self = weak.lock()) self->Close("cannot watch the connection");
  });
}

void Session::DisarmInputLocked() {
  // The reply comes to the caller that waits for it: a pool thread woken by
  // it would only find the seat taken. Without a pool nobody waits on the
  // watch, and it may stay as it is.
  if ((armed_ & EPOLLIN) == 0 || !Process::Get().started()) return;
  armed_ &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
  if (armed_ == 0) {
    UnwatchLocked();
  } else if (!Process::Get().ArmSession(fd_.get(), key_, armed_, /*add=*/false)) {
    WatchFailedLocked();
  }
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

// ---- Serving ----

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
    bool two_way = (frame.header.flags & FLAG_ONEWAY) == 0;
    if (two_way) {
      Process::Get().NoteBusy();
      Answer(std::move(frame), &lock);  // the reply and what follows under one lock
    } else {
      RunAdmitted(std::move(frame));
      lock.lock();
    }
    // A two-way call is counted done under the lock this thread takes anyway.
    if (two_way && CallDoneLocked()) {
      lock.unlock();
      Close(nullptr);
      return;
    }
    if (!stay || !ResumeStayLocked(ticket)) return;
    wait = ReadWait::kFirstBytes;
  }
}

bool Session::StayOnLocked(uint64_t* ticket) {
  // Bytes read ahead hold more calls: another thread reads them at once.
  staying_ = stays_on_ && stage_begin_ == stage_end_ && !ReadingPausedLocked();
  if (!staying_) return false;
  // The watch has fired and wants nothing while this thread stays on.
  if (watched_ && armed_ == 0) UnwatchLocked();
  // The call's receive has just been stamped: its time serves as the start.
  stay_call_start_ = Clock::time_point(Clock::duration(last_input_.load()));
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

bool Session::ParkInputLocked() {
  // Only a client's caller that read its reply; with bytes read ahead, a
  // pool task reads them at once instead.
  if (!is_client_ || closed_ || stage_begin_ < stage_end_ || !Process::Get().started()) {
    return false;
  }
  // Only while calls come back to back: for a caller that calls now and
  // then, the pool's tick would cost more than the watch it saves.
  // The reply's receive has just been stamped: its time serves as now.
  Clock::time_point now{Clock::duration(last_input_.load())};
  bool back_to_back = now - last_reply_ < kStayRescue;
  last_reply_ = now;
  if (!back_to_back) return false;
  parked_ = true;
  if (rescue_watched_) return false;
  rescue_watched_ = true;
  return true;
}

bool Session::RescueLongCall(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (parked_ && !closed_ && reading_) return true;  // a caller reads: it parks anew
  if (parked_) {
    // At most one tick after a caller last read its reply, the watch has
    // the input again.
    parked_ = false;
    ResumeReadingLocked();
  }
  if (!closed_ && staying_) {
    bool running = stay_call_start_ != Clock::time_point{};
    if (!running || now - stay_call_start_ < kStayRescue) return true;
    staying_ = false;
    ResumeReadingLocked();
  }
  rescue_watched_ = false;
  return false;
}

void Session::RunAdmitted(Frame&& frame) {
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

void Session::Execute(Frame&& frame) {
  Answer(std::move(frame));
  CallDone();
}

void Session::Answer(Frame&& frame, std::unique_lock<std::mutex>* held) {
  const FrameHeader h = frame.header;
  ParcelPtr reply(NewParcel());
  ReplySink sink(this, h.call_id);
  if ((h.flags & FLAG_ONEWAY) == 0) reply->SetLargeSink(&sink);
  if (!frame.large_arrays.empty()) ExpectLargeArrays(frame);
  binder_status_t status;
  {
    ScopedCallingIdentity identity(peer_pid_, peer_uid_);
    IncomingCallScope scope(this, h.call_id);
    status = frame.target.get()->Transact(h.code, frame.parcel.get(), reply.get(), h.flags);
  }
  // Out-arrays the caller announced stay counted until their copy in the
  // reply has gone to the socket or the queue.
  PeerMemory announced;
  if (frame.parcel) announced = std::move(frame.parcel->announced());
  // The call's references go before the reply is sent.
  frame.target = nullptr;
  frame.parcel.reset();
  if ((h.flags & FLAG_ONEWAY) == 0) SendReply(h.call_id, std::move(reply), status, held);
  if (held != nullptr && !held->owns_lock()) held->lock();
}

void Session::SendReply(uint64_t call_id, ParcelPtr reply, binder_status_t status,
                        std::unique_lock<std::mutex>* held) {
  FrameHeader header{};
  header.type = kReply;
  header.call_id = call_id;
  std::vector<WireObject> objects;
  std::vector<uint64_t> exported;
  if (status == STATUS_OK) status = Encode(*reply, &objects, &exported);
  // Without objects the reply holds no references, so that it may go under
  // the lock. Sending fails only with the socket, which closes the connection.
  if (status == STATUS_OK && held != nullptr && objects.empty() &&
      IsSmallFrame(objects, reply->size())) {
    header.code = static_cast<uint32_t>(STATUS_OK);
    held->lock();
    if (!closed_) {
      SendLocked(*held, header, objects, reply->data(), reply->size(), SendKind::kReply, -1,
                 PeerMemory());
    }
    return;
  }
  if (status == STATUS_OK) {
    header.code = static_cast<uint32_t>(STATUS_OK);
    status = Send(header, objects, reply->data(), reply->size(), SendKind::kReply);
    if (status == STATUS_NO_MEMORY) {
      for (uint64_t id : exported) table_.Release(id, 1);
    }
  }
  if (status != STATUS_OK && status != STATUS_DEAD_OBJECT) {
    header.code = static_cast<uint32_t>(status);
    Send(header, {}, nullptr, 0, SendKind::kReply);
  }
}

void Session::CallDone() {
  bool finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished = CallDoneLocked();
  }
  if (finished) Close(nullptr);
}

bool Session::CallDoneLocked() {
  --calls_in_flight_;
  return !closed_ && FinishedLocked();
}

}  // namespace vesk::binder
