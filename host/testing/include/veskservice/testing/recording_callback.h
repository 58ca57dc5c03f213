// An IEventCallback that records the events it receives, for a test to wait
// for and read.
//
//   auto callback = ndk::SharedRefBase::make<veskservice::testing::RecordingCallback>();
//   service->SetCallback(handle, callback, &result);
//   service->Enable(handle, 200, &result);
//   ASSERT_TRUE(callback->WaitForEvents(3));  // at most 10 s
//   std::vector<Event> events = callback->Events();
//   std::optional<size_t> dim = callback->WaitForEvent(
//       [](const Event& e) { return veskservice::DimLightEstimate(e) < 6.0f; }, events.size());
//
// Thread-safe. OnEvent runs on a binder thread of this process: a callback
// from another process needs the process's thread pool
// (veskservice::testing::StartThreadPool()).
#pragma once

#include <aidl/android/vesk/BnEventCallback.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace veskservice::testing {

class RecordingCallback : public aidl::android::vesk::BnEventCallback {
 public:
  using Clock = std::chrono::steady_clock;

  ndk::ScopedAStatus OnEvent(const aidl::android::vesk::Event& event) override;

  // Waits until at least `count` events have arrived; false when they have
  // not within `limit`.
  bool WaitForEvents(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for an event at index `from` or later that `match` accepts; its
  // index, or nullopt when none has within `limit`. `match` runs on this
  // thread, outside the callback's lock.
  std::optional<size_t> WaitForEvent(
      const std::function<bool(const aidl::android::vesk::Event&)>& match, size_t from = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<aidl::android::vesk::Event> Events() const;
  // When each event arrived, in the same order.
  std::vector<Clock::time_point> ArrivalTimes() const;

  // A slow client: from now on each OnEvent, once its event is recorded,
  // returns only at Release or after `limit`, whichever is first.
  void Hold(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void Release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<aidl::android::vesk::Event> events_;  // guarded by mutex_
  std::vector<Clock::time_point> arrivals_;         // guarded by mutex_
  bool hold_ = false;                               // guarded by mutex_
  std::chrono::milliseconds hold_limit_{0};         // guarded by mutex_
};

}  // namespace veskservice::testing
