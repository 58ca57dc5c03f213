// Session: calls out and the callers waiting for their replies, who read
// the socket themselves while they wait.
#include "session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "incoming_call.h"
#include "thread_pool.h"

namespace vesk::binder {
namespace {

constexpr size_t kCopiedReplyBytes = 4096;

}  // namespace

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
  Frame reply;
  status = CallAndWait(header, objects, *in, &reply, out);
  if (status != STATUS_OK) {
    GiveUpCall(header.call_id);
    return status;
  }
  return TakeReplyInto(header.call_id, &reply, out);
}

binder_status_t Session::CallAndWait(const FrameHeader& header,
                                     const std::vector<WireObject>& objects, const AParcel& in,
                                     Frame* reply, AParcel* out) {
  // A small call goes out, and its caller starts to wait, under the lock
  // that makes it wait.
  bool small = in.large_arrays().empty() && IsSmallFrame(objects, in.size());
  {
    UniqueLock lock(mutex_);
    if (closed_ || input_.ended()) return STATUS_DEAD_OBJECT;
    calls_.Wait(header.call_id);
    // Before the call goes out, so that its reply can never fire the watch;
    // whoever reads the reply gives the seat back and arms it again.
    DisarmInputLocked();
    if (small) {
      binder_status_t status = SendLocked(lock, header, objects, in.data(), in.size(),
                                          SendKind::kCall, -1, PeerMemory());
      if (status != STATUS_OK) return status;
      return WaitForReplyLocked(lock, header.call_id, reply, out);
    }
  }
  binder_status_t status = SendCall(header, objects, in);
  if (status != STATUS_OK) return status;
  return WaitForReply(header.call_id, reply, out);
}

void Session::GiveUpCall(uint64_t call_id) {
  std::deque<Frame> stale;  // dropped after the lock
  std::deque<Frame> stale_nested;
  MutexLock lock(mutex_);
  calls_.Forget(call_id, &stale, &stale_nested);
  if (!input_.seat_taken()) ArmLocked();
}

binder_status_t Session::TakeReplyInto(uint64_t call_id, Frame* reply, AParcel* out) {
  binder_status_t status = static_cast<int32_t>(reply->header.code);
  if (status != STATUS_OK) return status;
  if (reply->parcel == nullptr) return STATUS_OK;  // decoded into `out`
  // A small reply is copied, so that both parcels keep their buffers for the
  // next call; a larger one hands its buffer over.
  AParcel& got = *reply->parcel;
  if (got.size() <= kCopiedReplyBytes && got.objects().empty()) {
    if (out->Assign(got.data(), got.size()) != STATUS_OK) return STATUS_NO_MEMORY;
  } else {
    out->TakeContent(&got);
  }
  if ((reply->header.flags & kReplyLargeArray) != 0) {
    ExpectReplyRest(out, call_id, reply->header.target);
  }
  return STATUS_OK;
}

bool Session::OutputPending() const {
  MutexLock lock(mutex_);
  return OutputPendingLocked();
}

bool Session::PollSocket() {
  struct pollfd poll_fd {
    fd_.get(), POLLIN, 0
  };
  {
    MutexLock lock(mutex_);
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

binder_status_t Session::WaitForReply(uint64_t call_id, Frame* reply, AParcel* into) {
  UniqueLock lock(mutex_);
  return WaitForReplyLocked(lock, call_id, reply, into);
}

binder_status_t Session::WaitForReplyLocked(UniqueLock& lock, uint64_t call_id, Frame* reply,
                                            AParcel* into) {
  const ReplyInto reply_into{call_id, into};
  for (;;) {
    if (calls_.TakeReply(call_id, reply)) return STATUS_OK;
    if (closed_ || input_.ended()) return STATUS_DEAD_OBJECT;
    Frame frame;
    if (calls_.TakeNested(call_id, &frame)) {
      lock.unlock();
      Execute(std::move(frame));
      lock.lock();
      continue;
    }
    // One-way calls waiting in numbers are run by the pool before this
    // thread reads on (the reply is behind them), unless it is itself
    // running a call of this connection and so may hold them up.
    bool hold_back =
        calls_.OnewayBackedUp() && Process::Get().started() && t_incoming.session != this;
    if (input_.seat_taken() || hold_back) {
      changed_.wait(lock.native());
      continue;
    }
    std::string error;
    ReadResult result = ReadAsCaller(lock, into != nullptr ? &reply_into : nullptr, &frame, &error);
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
    bool watch = route == Route::kMine && ParkInputLocked();
    ReleaseSeatLocked();
    if (route == Route::kMine) return MyReply(lock, call_id, std::move(frame), reply, watch);
    if (route == Route::kHandled) continue;
    lock.unlock();
    RunOrHandOn(std::move(frame), call_id);
    lock.lock();
  }
}

Session::ReadResult Session::ReadAsCaller(UniqueLock& lock, const ReplyInto* into, Frame* frame,
                                          std::string* error) {
  input_.TakeSeat();
  DisarmInputLocked();  // a reader before us may have armed it
  // While output waits, poll for room as well as for input; else a
  // blocking read (Close's shutdown ends it).
  bool output = OutputPendingLocked();
  lock.unlock();
  ReadResult result;
  while ((result = ReadDecoded(output ? ReadWait::kNone : ReadWait::kWhole, frame, error, into)) ==
         ReadResult::kAgain) {
    if (!PollSocket()) break;
    output = OutputPending();
  }
  lock.lock();
  return result;
}

binder_status_t Session::MyReply(UniqueLock& lock, uint64_t call_id, Frame&& frame, Frame* reply,
                                 bool watch) {
  if ((frame.header.flags & kReplyLargeArray) == 0) calls_.StopWaiting(call_id);
  if (frame.parcel == nullptr) {
    reply->header = frame.header;  // decoded into the caller's parcel: nothing else
  } else {
    *reply = std::move(frame);
  }
  if (watch) {
    lock.unlock();
    Process::Get().WatchLongCalls(shared_from_this());
  }
  return STATUS_OK;
}

void Session::RunOrHandOn(Frame&& frame, uint64_t call_id) {
  if (frame.header.nested_in == call_id || !Process::Get().started()) {
    // Nested in our call, or no pool to take it: this thread runs it.
    RunAdmitted(std::move(frame));
    return;
  }
  auto self = shared_from_this();
  auto shared = std::make_shared<Frame>(std::move(frame));
  Process::Get().Post([self, shared] { self->RunAdmitted(std::move(*shared)); });
}

}  // namespace vesk::binder
