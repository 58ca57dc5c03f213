/*
 * Sorts each frame a reader hands in: the reader keeps it, or it is moved into a queue keyed by
 * call id or target, from which another thread later takes it. The list of waiting call ids
 * decides which replies and nested calls can be queued, so Wait must precede the frame's arrival.
 */
#include "call_routing.h"

#include <algorithm>
#include <utility>

namespace vesk::binder {

CallRouter::Route CallRouter::Place(ReceivedFrame* frame, uint64_t waiting_for, bool* wake,
                                    std::string* error) {
  const FrameHeader& h = frame->header;
  *wake = false;
  if (h.type == kReply) {
    // The id stays in the waiting list here, unlike in TakeStashedReply.
    if (h.call_id == waiting_for && waiting_for != 0) return Route::kMine;
    if (!Waiting(h.call_id)) {
      *error = "reply to no call";
      return Route::kBad;
    }
    replies_[h.call_id].push_back(std::move(*frame));
    *wake = true;
    return Route::kHandled;
  }
  ++calls_in_flight_;
  // A call nested in the reader's own call, or in one nobody waits for any more, falls through and
  // is treated like any other.
  if (h.nested_in != 0 && h.nested_in != waiting_for && Waiting(h.nested_in)) {
    nested_[h.nested_in].push_back(std::move(*frame));
    *wake = true;
    return Route::kHandled;
  }
  if ((h.flags & FLAG_ONEWAY) == 0) return Route::kRun;
  // One at a time per object, in the order read.
  auto found = oneway_.find(h.target);
  if (found == oneway_.end()) {
    // The empty queue marks the target as busy, so its next one-way call is queued.
    oneway_[h.target];
    return Route::kRun;
  }
  if (oneway_waiting_ >= kMaxOnewayWaitingHard) {
    *error = "too many one-way calls waiting to run";
    return Route::kBad;
  }
  ++oneway_waiting_;
  found->second.push_back(std::move(*frame));
  return Route::kHandled;
}

bool CallRouter::TakeStashedReply(uint64_t call_id, ReceivedFrame* reply) {
  auto found = replies_.find(call_id);
  if (found == replies_.end()) return false;
  *reply = std::move(found->second.front());
  found->second.pop_front();
  if (found->second.empty()) replies_.erase(found);
  // A reply carrying a large array goes on in later frames.
  if ((reply->header.flags & kReplyLargeArray) == 0) StopWaiting(call_id);
  return true;
}

bool CallRouter::TakeStashedCall(uint64_t call_id, ReceivedFrame* call) {
  auto nested = nested_.find(call_id);
  if (nested == nested_.end() || nested->second.empty()) return false;
  *call = std::move(nested->second.front());
  nested->second.pop_front();
  return true;
}

bool CallRouter::NextOneway(uint64_t target, ReceivedFrame* call, bool* eased) {
  *eased = false;
  auto found = oneway_.find(target);
  if (found == oneway_.end()) return false;  // closed meanwhile
  // The last call has run: without this erase the target would stay busy and later calls would
  // queue with nobody to run them.
  if (found->second.empty()) {
    oneway_.erase(found);
    return false;
  }
  *call = std::move(found->second.front());
  found->second.pop_front();
  // With a bound of 8, only the step from 8 to 7 sets eased, just as OnewayBackedUp turns false.
  --oneway_waiting_;
  *eased = oneway_waiting_ + 1 == kMaxOnewayWaiting;
  return true;
}

void CallRouter::Forget(uint64_t call_id, std::deque<ReceivedFrame>* replies, std::deque<ReceivedFrame>* nested) {
  // From here a late reply to this call is a protocol error.
  StopWaiting(call_id);
  auto found = replies_.find(call_id);
  if (found != replies_.end()) {
    *replies = std::move(found->second);
    replies_.erase(found);
  }
  auto calls = nested_.find(call_id);
  if (calls != nested_.end()) {
    *nested = std::move(calls->second);
    nested_.erase(calls);
  }
}

void CallRouter::Clear(Queues* oneway, Queues* nested) {
  // A swap also moves the caller's contents in, so both maps must arrive empty.
  oneway->swap(oneway_);
  nested->swap(nested_);
}

}  // namespace vesk::binder
