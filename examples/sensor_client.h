// The roads a camera-side client of veskservice takes, as a small library
// that the example program and its tests share.
//
// Three events and done:
//   std::shared_ptr<IVESKService> service = ...;  // looked up by name
//   StreamResult r = StreamEvents(*service, SensorMode::kRange, 3, 200,
//                                 std::chrono::seconds(20), [](const Event& e) { ... });
//   if (!r.refused_by.empty()) ...  // "Open refused: -19 (ENODEV)"
//
// The light, followed for as long as the client lives, across the daemon's
// restarts:
//   std::string refused;
//   std::unique_ptr<LightMeter> meter = LightMeter::Open({}, &refused);
//   if (meter == nullptr) ...   // refused: "Open refused: -1 (EPERM)"
//   meter->WaitForEstimate([](float lux) { return lux < 100; }, std::chrono::seconds(5));
//   if (meter->IsDim()) ...
//
// Events and death notices arrive on this process's binder thread pool:
// start it first (ABinderProcess_startThreadPool).
#pragma once

#include <aidl/android/vesk/Event.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_auto_utils.h>
#include <veskservice/client_constants.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk_example {

using veskservice::SensorMode;

struct StreamResult {
  std::vector<aidl::android::vesk::Event> events;  // in order of arrival
  std::string refused_by;  // empty, or the operation that refused and its result
};

// Opens a handle for `mode`, registers a callback, enables it at `period_ms`
// and waits (at most `limit`) for `count` events, handing each to `on_event`
// as it comes (on a binder thread); then disables and closes the handle.
StreamResult StreamEvents(aidl::android::vesk::IVESKService& service, SensorMode mode, int count,
                          int32_t period_ms, std::chrono::seconds limit,
                          std::function<void(const aidl::android::vesk::Event&)> on_event);

// How old the reading is, in ms, by the steady clock that stamps it (range
// stamps are ms truncated to 32 bits, the others ns).
int64_t AgeMs(SensorMode mode, const aidl::android::vesk::Event& event);

// "range event: tag 0, timestamp 1231823 ms (age 12 ms), 54 values: 1231823 2 0 ..."
std::string Describe(SensorMode mode, const aidl::android::vesk::Event& event);

// "Open refused: -19 (ENODEV)"
std::string Refusal(const char* operation, int32_t result);

// Follows the ambient light: an ALS handle of "veskservice", enabled, whose
// latest dim-light estimate it keeps. When the daemon dies it looks the
// service up again, for at most `reconnect_limit`, and reopens its handle; a
// refusal then (the device has lost its sensor, say) ends the following.
// Thread-safe.
class LightMeter {
 public:
  struct Options {
    int32_t period_ms = 200;
    // How long Open waits for the service, and a reopen for its return.
    std::chrono::milliseconds lookup_limit{10000};
    std::chrono::milliseconds reconnect_limit{30000};
  };
  enum class State { kFollowing, kReconnecting, kGaveUp };

  // Null (and `*refused` says why) when the service is not there within
  // lookup_limit or refuses the handle.
  static std::unique_ptr<LightMeter> Open(const Options& options, std::string* refused);
  // Disables and closes the handle.
  ~LightMeter();
  LightMeter(const LightMeter&) = delete;
  LightMeter& operator=(const LightMeter&) = delete;

  // The latest estimate, or nullopt before the first reading.
  std::optional<float> estimate() const;
  bool IsDim() const;
  // Readings received so far, over every handle.
  size_t readings() const;
  // Waits (at most `limit`) until the latest estimate is one that `accept`
  // accepts; that estimate, or nullopt.
  std::optional<float> WaitForEstimate(const std::function<bool(float)>& accept,
                                       std::chrono::milliseconds limit) const;

  State state() const;
  // Waits (at most `limit`) for `state`; whether it came.
  bool WaitForState(State state, std::chrono::milliseconds limit) const;
  // Times the handle was opened again after the daemon died.
  int reopens() const;
  // Why it gave up: "Open refused: -19 (ENODEV)", "the service did not come
  // back within 30000 ms"; empty while it has not.
  std::string trouble() const;

 private:
  // What the binder threads tell the meter: readings and the service's death.
  struct Shared;
  class Callback;

  explicit LightMeter(const Options& options);
  // Looks the service up until `deadline`, then opens, sets the callback,
  // enables and links to its death. False with `*refused` set on a refusal,
  // or empty when the service did not answer in time.
  bool Connect(std::chrono::steady_clock::time_point deadline, std::string* refused);
  // The reconnecting thread: waits for a death, then connects again.
  void Reconnect();
  // Disables and closes the handle, unlinks from the service's death.
  void Disconnect();

  const Options options_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<Callback> callback_;
  ndk::ScopedAIBinder_DeathRecipient death_recipient_;
  // Used by Open, then only by the reconnecting thread, then the destructor.
  std::shared_ptr<aidl::android::vesk::IVESKService> service_;
  int32_t handle_ = 0;
  void* death_cookie_ = nullptr;
  std::thread reconnecting_;
};

}  // namespace vesk_example
