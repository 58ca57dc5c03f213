/*
 * Keeps one daemon handle and undoes its state on destruction. A successful Open stores the id
 * that the later calls send, and each accepted step sets a flag that Disable or the destructor
 * reads. Failures take two paths: Reached reports a binder call that did not succeed, Refused a
 * code the daemon answered with.
 */
#include "handle.h"

#include <string>

#include "commands.h"
#include "output.h"

namespace veskctl {

using aidl::android::vesk::IEventCallback;

bool Reached(const char* operation, const ndk::ScopedAStatus& status) {
  if (status.isOk()) return true;
  Fail(std::string(operation) + " failed in the binder call: " + status.getDescription() +
       "; is the daemon still running?");
  return false;
}

// Without a successful Open there is no id and nothing to undo. Low power is cleared before Close,
// while the id is still open; results are ignored.
Handle::~Handle() {
  if (id_ <= 0) return;
  if (enabled_) service_->Disable(id_);
  int32_t ignored = 0;
  if (low_power_) service_->EnableLowPower(id_, false, &ignored);
  service_->Close(id_);
}

bool Handle::Refused(const char* operation, int32_t result) const {
  Fail(ExplainResult(operation, result, mode_, id_));
  return false;
}

bool Handle::Open(int32_t* refusal, bool quiet_refusal) {
  int32_t result = 0;
  if (!Reached("Open", service_->Open(static_cast<int32_t>(mode_), &result))) return false;
  // A binder failure has returned above, leaving *refusal as the caller set it.
  if (result <= 0) {
    if (refusal != nullptr) *refusal = result;
    return quiet_refusal ? false : Refused("Open", result);
  }
  id_ = result;
  return true;
}

bool Handle::SetCallback(const std::shared_ptr<IEventCallback>& callback) {
  int32_t result = 0;
  if (!Reached("SetCallback", service_->SetCallback(id_, callback, &result))) return false;
  return result == 0 || Refused("SetCallback", result);
}

bool Handle::EnableLowPower() {
  int32_t result = 0;
  if (!Reached("EnableLowPower", service_->EnableLowPower(id_, true, &result))) return false;
  low_power_ = result == 0;
  return low_power_ || Refused("EnableLowPower", result);
}

bool Handle::Enable(int32_t period_ms) {
  int32_t result = 0;
  if (!Reached("Enable", service_->Enable(id_, period_ms, &result))) return false;
  enabled_ = result == 0;
  return enabled_ || Refused("Enable", result);
}

void Handle::Disable() {
  if (enabled_) service_->Disable(id_);
  // Keeps the destructor from disabling again.
  enabled_ = false;
}

}  // namespace veskctl
