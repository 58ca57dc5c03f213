#include "sensor_client.h"

#include <aidl/android/vesk/BnEventCallback.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vesk_example {
namespace {

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;

constexpr const char* kModeNames[] = {"", "als", "flicker", "range"};
constexpr size_t kValuesShown = 12;

// Events arrive on binder pool threads; StreamEvents waits for them here.
class Callback : public BnEventCallback {
 public:
  Callback(size_t wanted, std::function<void(const Event&)> on_event)
      : wanted_(wanted), on_event_(std::move(on_event)) {}

  // Events past the wanted ones (before Disable takes effect) are dropped.
  // The daemon delivers one event at a time, so they reach `on_event` in
  // order; it runs outside the lock.
  ndk::ScopedAStatus OnEvent(const Event& event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (events_.size() >= wanted_) return ndk::ScopedAStatus::ok();
    }
    if (on_event_) on_event_(event);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
    return ndk::ScopedAStatus::ok();
  }

  // The events so far, once the wanted ones have come or `limit` has passed.
  std::vector<Event> WaitFor(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return events_.size() >= wanted_; });
    return events_;
  }

 private:
  const size_t wanted_;
  const std::function<void(const Event&)> on_event_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

std::string Refusal(const char* operation, int32_t result) {
  return std::string(operation) + " refused: " + std::to_string(result);
}

}  // namespace

StreamResult StreamEvents(IVESKService& service, int32_t mode, int count, int32_t period_ms,
                          std::chrono::seconds limit, std::function<void(const Event&)> on_event) {
  StreamResult out;
  int32_t handle = 0;
  if (!service.Open(mode, &handle).isOk() || handle <= 0) {
    out.refused_by = Refusal("Open", handle);
    return out;
  }
  auto callback =
      ndk::SharedRefBase::make<Callback>(static_cast<size_t>(count), std::move(on_event));
  int32_t result = 0;
  if (!service.SetCallback(handle, callback, &result).isOk() || result != 0) {
    out.refused_by = Refusal("SetCallback", result);
  } else if (!service.Enable(handle, period_ms, &result).isOk() || result != 0) {
    out.refused_by = Refusal("Enable", result);
  } else {
    out.events = callback->WaitFor(limit);
    // Disable before Close: Close alone would leave the sensor counted as in use.
    service.Disable(handle);
  }
  service.Close(handle);
  return out;
}

int64_t AgeMs(int32_t mode, const Event& event) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  if (mode == kRange) {
    const auto now_ms =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    return static_cast<int32_t>(now_ms - static_cast<uint32_t>(event.timestamp));
  }
  return (std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - event.timestamp) /
         1000000;
}

std::string Describe(int32_t mode, const Event& event) {
  char head[160];
  std::snprintf(head, sizeof(head),
                "%s event: tag %u, timestamp %lld %s (age %lld ms), %zu values:", kModeNames[mode],
                static_cast<unsigned>(event.tag), static_cast<long long>(event.timestamp),
                mode == kRange ? "ms" : "ns", static_cast<long long>(AgeMs(mode, event)),
                event.values.size());
  std::string text = head;
  for (size_t i = 0; i < event.values.size() && i < kValuesShown; ++i) {
    char value[32];
    std::snprintf(value, sizeof(value), " %g", event.values[i]);
    text += value;
  }
  return text + (event.values.size() > kValuesShown ? " ..." : "");
}

}  // namespace vesk_example
