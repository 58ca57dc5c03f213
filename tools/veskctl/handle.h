// An open client handle of the daemon, held for one command.
//
//   Handle handle(service, Mode::kAls);
//   if (!handle.Open() || !handle.Enable(200)) return kExitFailed;  // said on stderr
//   ...
//   // on destruction: Disable (when enabled), low power cleared (when set), Close
//
// Each refusal is said on stderr with its meaning and the handle in both its
// decimal and its hex form. Not thread-safe.
#pragma once

#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>

#include <memory>

#include "arguments.h"

namespace veskctl {

class Handle {
 public:
  Handle(std::shared_ptr<aidl::android::vesk::IVESKService> service, Mode mode)
      : service_(std::move(service)), mode_(mode) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // `refusal`: where the daemon's refusal code goes; it is then said on
  // stderr only when `quiet_refusal` is false.
  bool Open(int32_t* refusal = nullptr, bool quiet_refusal = false);
  bool SetCallback(const std::shared_ptr<aidl::android::vesk::IEventCallback>& callback);
  bool EnableLowPower();
  bool Enable(int32_t period_ms);
  // Disables now, so that no event follows.
  void Disable();

  int32_t id() const { return id_; }
  Mode mode() const { return mode_; }
  aidl::android::vesk::IVESKService& service() { return *service_; }
  // Says the refusal of `operation` on stderr; false.
  bool Refused(const char* operation, int32_t result) const;

 private:
  std::shared_ptr<aidl::android::vesk::IVESKService> service_;
  const Mode mode_;
  int32_t id_ = 0;
  bool enabled_ = false;
  bool low_power_ = false;
};

// False, with the reason on stderr, when the call did not reach the daemon.
bool Reached(const char* operation, const ndk::ScopedAStatus& status);

}  // namespace veskctl
