// CallRouter: where the frames a connection reads go. Replies go to the
// callers waiting for them, calls nested in a waiting caller's call to that
// caller, one-way calls to an object already running one behind it (one at a
// time per object, in the order read); the rest run where they were read.
// Also counts the calls admitted and not yet answered.
//
//   router.Wait(call_id);                     // before the call goes out
//   CallRouter::Route route = router.Place(&frame, call_id, &wake, &error);
//   if (router.TakeReply(call_id, &reply)) ...
//
// Not thread-safe: one per Session, guarded by its mutex (session.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "received_frame.h"

namespace vesk::binder {

class CallRouter {
 public:
  using Queues = std::unordered_map<uint64_t, std::deque<ReceivedFrame>>;
  // kMine: the reply the reader waits for; kHandled: stashed for another
  // thread; kRun: a call for the reader to run (or hand on); kBad: a
  // protocol error (`error` says which).
  enum class Route { kMine, kHandled, kRun, kBad };

  // A caller waits for the reply to `call_id` from now on.
  void Wait(uint64_t call_id) { waiting_.push_back(call_id); }
  bool Waiting(uint64_t call_id) const {
    return std::find(waiting_.begin(), waiting_.end(), call_id) != waiting_.end();
  }
  void StopWaiting(uint64_t call_id) {
    auto found = std::find(waiting_.begin(), waiting_.end(), call_id);
    if (found == waiting_.end()) return;
    *found = waiting_.back();
    waiting_.pop_back();
  }

  // Places a decoded frame that a reader waiting for `waiting_for` (0: none)
  // read; `wake`: waiting callers must be told.
  Route Place(ReceivedFrame* frame, uint64_t waiting_for, bool* wake, std::string* error);

  // The next reply stashed for `call_id`; a reply carrying a large array
  // keeps its caller waiting for its rest.
  // (Mostly nothing is stashed: no call, no hashing for it.)
  bool TakeReply(uint64_t call_id, ReceivedFrame* reply) {
    return !replies_.empty() && TakeStashedReply(call_id, reply);
  }
  // A call nested in `call_id`'s, for its caller to run.
  bool TakeNested(uint64_t call_id, ReceivedFrame* call) {
    return !nested_.empty() && TakeStashedCall(call_id, call);
  }
  // The next one-way call waiting for `target`, or false when none does
  // (`target` is free again, or the connection closed meanwhile). `eased`:
  // the number waiting dropped below the bound on reading.
  bool NextOneway(uint64_t target, ReceivedFrame* call, bool* eased);
  // `call_id`'s caller gave up: what was stashed for it, to be dropped
  // outside the lock.
  void Forget(uint64_t call_id, std::deque<ReceivedFrame>* replies, std::deque<ReceivedFrame>* nested);
  // The connection closed: the calls that wait, to be dropped outside the lock.
  void Clear(Queues* oneway, Queues* nested);

  // So many one-way calls wait to run that the connection reads no more for now.
  bool OnewayBackedUp() const { return oneway_waiting_ >= kMaxOnewayWaiting; }

  size_t calls_in_flight() const { return calls_in_flight_; }
  // A call admitted by Place has been answered (or has run).
  void CallDone() { --calls_in_flight_; }

 private:
  bool TakeStashedReply(uint64_t call_id, ReceivedFrame* reply);
  bool TakeStashedCall(uint64_t call_id, ReceivedFrame* call);

  // A few at a time: a list, with no allocation per call.
  std::vector<uint64_t> waiting_;
  // In order: a reply with a large array may be followed by its rest before
  // its caller wakes.
  Queues replies_;
  Queues nested_;  // by the call they nest in
  // Targets running one-way calls, with the calls that wait for them.
  Queues oneway_;
  size_t oneway_waiting_ = 0;
  size_t calls_in_flight_ = 0;  // admitted, not yet answered
};

}  // namespace vesk::binder
