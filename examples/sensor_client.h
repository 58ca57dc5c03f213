// The road every camera-side client of veskservice takes, as a small library
// that the example program and its test share:
//
//   std::shared_ptr<IVESKService> service = ...;  // looked up by name
//   StreamResult r = StreamEvents(*service, kRange, 3, 200, std::chrono::seconds(20),
//                                 [](const Event& e) { PrintEvent(kRange, e); });
//   if (!r.refused_by.empty()) ...  // "Open refused: -19"
//
// Events arrive on this process's binder thread pool: start it first
// (ABinderProcess_startThreadPool).
#pragma once

#include <aidl/android/vesk/Event.h>
#include <aidl/android/vesk/IVESKService.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk_example {

inline constexpr int32_t kAls = 1;
inline constexpr int32_t kFlicker = 2;
inline constexpr int32_t kRange = 3;

struct StreamResult {
  std::vector<aidl::android::vesk::Event> events;  // in order of arrival
  std::string refused_by;  // empty, or the operation that refused and its result
};

// Opens a handle for `mode`, registers a callback, enables it at `period_ms`
// and waits (at most `limit`) for `count` events, handing each to `on_event`
// as it comes (on a binder thread); then disables and closes the handle.
StreamResult StreamEvents(aidl::android::vesk::IVESKService& service, int32_t mode, int count,
                          int32_t period_ms, std::chrono::seconds limit,
                          std::function<void(const aidl::android::vesk::Event&)> on_event);

// How old the reading is, in ms, by the steady clock that stamps it (range
// stamps are ms truncated to 32 bits, the others ns).
int64_t AgeMs(int32_t mode, const aidl::android::vesk::Event& event);

// "range event: tag 0, timestamp 1231823 ms (age 12 ms), 54 values: 1231823 2 0 ..."
std::string Describe(int32_t mode, const aidl::android::vesk::Event& event);

}  // namespace vesk_example
