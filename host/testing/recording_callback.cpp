#include <veskservice/testing/recording_callback.h>

namespace veskservice::testing {

using aidl::android::vesk::Event;

ndk::ScopedAStatus RecordingCallback::OnEvent(const Event& event) {
  std::unique_lock<std::mutex> lock(mutex_);
  events_.push_back(event);
  arrivals_.push_back(Clock::now());
  changed_.notify_all();
  if (hold_) changed_.wait_for(lock, hold_limit_, [this] { return !hold_; });
  return ndk::ScopedAStatus::ok();
}

bool RecordingCallback::WaitForEvents(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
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
