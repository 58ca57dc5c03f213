// Session: the read seat and the watch, routing of frames read, and the pool
// side: serving calls, staying on after them, running one-way calls in order.
#include "session.h"

#include <poll.h>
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
      !RingInput::TakeTable(frame, error)) {
    return Route::kBad;
  }
  bool wake = false;
  Route route = calls_.Place(frame, waiting_for, &wake, error);
  if (wake) changed_.notify_all();
  return route;
}

bool Session::ReadingPausedLocked() const {
  return calls_.OnewayBackedUp() || output_.queued_bytes() > kMaxUnreadBytes;
}

void Session::ArmLocked() {
  if (closed_) return;
  uint32_t want = 0;
  if (input_.WatchHasInput()) {
    want = ReadingPausedLocked() ? input_.PausedEvents() : InputState::kInputEvents;
  }
  if (OutputPendingLocked()) want |= EPOLLOUT;
  // Unarmed stays unarmed while nothing is wanted: a hung-up socket would
  // report itself again and again.
  if (want == 0 || want == input_.armed()) return;
  bool add = input_.Arm(want);
  if (!Process::Get().ArmSession(fd_.get(), key_, want, add)) WatchFailedLocked();
}

void Session::UnwatchLocked() {
  input_.Unwatched();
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
  uint32_t armed = input_.armed();
  if ((armed & InputState::kInputEvents) == 0 || !Process::Get().started()) return;
  armed &= ~InputState::kInputEvents;
  if (armed == 0) {
    UnwatchLocked();
    return;
  }
  input_.Arm(armed);
  if (!Process::Get().ArmSession(fd_.get(), key_, armed, /*add=*/false)) WatchFailedLocked();
}

void Session::ReleaseSeatLocked() {
  input_.LeaveSeat();
  changed_.notify_all();
  if (closed_) {
    partial_ = Partial();  // never decoded, so it holds no binder references
    return;
  }
  ResumeReadingLocked();
}

void Session::ResumeReadingLocked() {
  if (closed_ || input_.seat_taken()) return;
  // Bytes read ahead raise no event: a pool task reads them.
  if (stage_begin_ < stage_end_ && !ReadingPausedLocked() && !input_.ended() &&
      Process::Get().started()) {
    std::weak_ptr<Session> weak = weak_from_this();
    Process::Get().Post([weak] {
      if (auto self = weak.lock()) self->Serve();
    });
    return;
  }
  ArmLocked();
}

void Session::CloseHoldingSeat(UniqueLock& lock, const std::string& error) {
  lock.unlock();
  Close(error.c_str());
  lock.lock();
  ReleaseSeatLocked();
}

bool Session::EndOfInputLocked() {
  input_.End();
  changed_.notify_all();  // callers waiting for replies: none will come
  // A peer that is gone takes no replies: its calls still running answer
  // nobody, and the connection closes now rather than after them.
  return FinishedLocked() || PeerGone();
}

bool Session::FinishedLocked() const {
  return input_.ended() && calls_.calls_in_flight() == 0 && !OutputPendingLocked();
}

bool Session::PeerGone() const {
  struct pollfd watch {
    fd_.get(), 0, 0
  };
  return poll(&watch, 1, 0) == 1 && (watch.revents & (POLLHUP | POLLERR)) != 0;
}

// ---- Serving ----

void Session::OnEvents(uint32_t events) {
  std::shared_ptr<Session> self = shared_from_this();
  bool gone = false;
  {
    MutexLock lock(mutex_);
    input_.Fired();  // one-shot: the watch is off until armed again
    // Reading paused: nothing reads the socket, and a hang-up seen here
    // would otherwise wait for the pause to end.
    if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0 && !closed_ &&
        ReadingPausedLocked() && !input_.seat_taken()) {
      gone = (events & (EPOLLHUP | EPOLLERR)) != 0;
      if (!gone) input_.PeerShutWrites();
    }
  }
  if (gone) {
    Close(nullptr);
    return;
  }
  if ((events & EPOLLOUT) != 0) FlushAndFinish();
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) Serve();
  MutexLock lock(mutex_);
  if (!input_.seat_taken()) ArmLocked();
}

void Session::Serve() {
  std::shared_ptr<Session> self = shared_from_this();
  UniqueLock lock(mutex_);
  // A seat holder arms the watch when it leaves; after the end of input
  // nothing more is read; one-way calls waiting in numbers resume reading
  // once they have run.
  if (closed_ || input_.seat_taken() || input_.ended() || ReadingPausedLocked()) return;
  input_.TakeSeat();
  ReadWait wait = ReadWait::kNone;
  for (;;) {
    lock.unlock();
    Frame frame;
    std::string error;
    ReadResult result = ReadDecoded(wait, &frame, &error);
    wait = ReadWait::kNone;
    lock.lock();
    // A stay goes on only with a call to run (StayOnLocked).
    if (input_.staying()) input_.ToWatch();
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
    bool watch = stay && input_.TellTimer();
    lock.unlock();
    if (watch) Process::Get().WatchLongCalls(self);
    if (!RunServedCall(std::move(frame), lock)) return;
    if (!stay || !ResumeStayLocked(ticket)) return;
    wait = ReadWait::kFirstBytes;
  }
}

bool Session::RunServedCall(Frame&& frame, UniqueLock& lock) {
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
    return false;
  }
  return true;
}

bool Session::StayOnLocked(uint64_t* ticket) {
  // Bytes read ahead hold more calls: another thread reads them at once.
  if (!stays_on_ || stage_begin_ < stage_end_ || ReadingPausedLocked()) return false;
  // The watch has fired and wants nothing while this thread stays on.
  if (input_.in_watch() && input_.armed() == 0) UnwatchLocked();
  // The call's receive has just been stamped: its time serves as the start.
  *ticket = input_.Stay(Clock::time_point(Clock::duration(last_input_.load())));
  return true;
}

bool Session::ResumeStayLocked(uint64_t ticket) {
  // Rescued: the watch has the input, or another thread stays on now.
  if (closed_ || !input_.StayGoesOn(ticket)) return false;
  // With no other thread watching, staying on would keep the pool from the
  // other connections: the thread goes back to the pool. Whoever holds the
  // seat arms the watch when it leaves.
  if (input_.seat_taken() || input_.ended() || ReadingPausedLocked() ||
      !Process::Get().HasIdleThread()) {
    input_.ToWatch();
    ResumeReadingLocked();
    return false;
  }
  input_.TakeSeat();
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
  if (!input_.BackToBack(now, kStayRescue)) return false;
  input_.Park();
  return input_.TellTimer();
}

bool Session::RescueLongCall(Clock::time_point now) {
  MutexLock lock(mutex_);
  if (closed_) {
    input_.TimerForgets();
    return false;
  }
  if (input_.parked()) {
    if (input_.seat_taken()) return true;  // a caller reads: it parks anew
    // At most one tick after a caller last read its reply, the watch has
    // the input again.
    input_.ToWatch();
    ResumeReadingLocked();
  }
  if (input_.staying()) {
    if (!input_.StayCallOverdue(now, kStayRescue)) return true;
    input_.ToWatch();
    ResumeReadingLocked();
  }
  input_.TimerForgets();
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
      MutexLock lock(mutex_);
      bool eased = false;
      if (!calls_.NextOneway(target, &next, &eased)) return;
      if (eased) changed_.notify_all();
      ResumeReadingLocked();  // reading may have paused for the calls waiting
    }
    Execute(std::move(next));
  }
}

void Session::Execute(Frame&& frame) {
  Answer(std::move(frame));
  CallDone();
}

void Session::Answer(Frame&& frame, UniqueLock* held) {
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
                        UniqueLock* held) {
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
    MutexLock lock(mutex_);
    finished = CallDoneLocked();
  }
  if (finished) Close(nullptr);
}

bool Session::CallDoneLocked() {
  calls_.CallDone();
  return !closed_ && FinishedLocked();
}

}  // namespace vesk::binder
