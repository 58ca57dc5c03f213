/*
 * Records events with their arrival times under one mutex, for tests that wait for them or hold a
 * delivery. A single condition variable serves both directions: OnEvent wakes waiting tests and
 * Release wakes held deliveries.
 */
#include <veskservice/testing/recording_callback.h>

namespace veskservice::testing {

using aidl::android::vesk::Event;

ndk::ScopedAStatus RecordingCallback::OnEvent(const Event& event) {
  std::unique_lock<std::mutex> lock(mutex_);
  events_.push_back(event);
  arrivals_.push_back(Clock::now());
  changed_.notify_all();
  // The event is already recorded, so waiters see it during the hold. Waiting gives up the mutex,
  // which lets Release in.
  if (hold_) changed_.wait_for(lock, hold_limit_, [this] { return !hold_; });
  return ndk::ScopedAStatus::ok();
}

bool RecordingCallback::WaitForEvents(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

std::optional<size_t> RecordingCallback::WaitForEvent(
    const std::function<bool(const Event&)>& match, size_t from, std::chrono::milliseconds limit) {
  // One deadline for the whole search: events that do not match do not extend it.
  const auto deadline = Clock::now() + limit;
  size_t next = from;
  for (;;) {
    std::vector<Event> fresh;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const bool arrived =
          changed_.wait_until(lock, deadline, [&] { return events_.size() > next; });
      if (!arrived) return std::nullopt;
      // Copied out so that match runs without the lock and blocks no delivery. With from 3 and
      // five events, 3 and 4 are tried, then a sixth is awaited.
      fresh.assign(events_.begin() + static_cast<std::ptrdiff_t>(next), events_.end());
    }
    for (const Event& event : fresh) {
      if (match(event)) return next;
      ++next;
    }
  }
}

std::vector<Event> RecordingCallback::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<RecordingCallback::Clock::time_point> RecordingCallback::ArrivalTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

void RecordingCallback::Hold(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
  hold_limit_ = limit;
}

void RecordingCallback::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = false;
  changed_.notify_all();
}

}  // namespace veskservice::testing
