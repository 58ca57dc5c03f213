// The display monitor: while the panel is lit, the ALS samples for the
// daemon's own client.
#define LOG_TAG "veskservice"

#include <fcntl.h>
#include <log/log.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "service.h"

namespace android::vesk::binder {
namespace {

// Bytes read from the state file at once; the last one always ends the text.
constexpr size_t kDisplayStateReadSize = 50;
// Period the internal client asks for while the display is on.
constexpr int32_t kDisplayOnPeriodMs = 1000;

// Lit in its normal ("On") and high-brightness ("HBM") states.
bool DisplayStateIsOn(const char* state) {
  return strstr(state, "On") != nullptr || strstr(state, "HBM") != nullptr;
}

}  // namespace

void VESKService::StartDisplayMonitor() {
  display_monitor_wake_.reset(eventfd(0, EFD_CLOEXEC));
  if (!display_monitor_wake_.ok()) ALOGE("%s: eventfd(): %s", __func__, strerror(errno));
  display_monitor_thread_ =
      Named(std::thread(&VESKService::MonitorDisplayStatus, this), "vesk.display");
}

void VESKService::MonitorDisplayStatus() {
  android::base::unique_fd state_fd(open(display_state_file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!state_fd.ok()) {
    ALOGE("veskservice cannot open the display state file for reading.: %s", strerror(errno));
    return;
  }
  if (als_sensor_ == nullptr) {
    ALOGE("%s: ALS sensor unavailable", __func__);
    return;
  }
  // Logged at start; a wait that teardown cannot end would hang teardown.
  if (!display_monitor_wake_.ok()) return;
  while (running_) {
    if (WaitForDisplayStateChange(state_fd.get())) ReadDisplayState(state_fd.get());
  }
}

bool VESKService::WaitForDisplayStateChange(int state_fd) {
  pollfd fds[] = {{state_fd, POLLPRI, 0}, {display_monitor_wake_.get(), POLLIN, 0}};
  // A failed or interrupted wait leaves both `revents` zero: the loop waits
  // again.
  poll(fds, 2, -1);
  return (fds[0].revents & POLLPRI) != 0 && fds[1].revents == 0;
}

void VESKService::ReadDisplayState(int state_fd) {
  char state[kDisplayStateReadSize] = {};
  lseek(state_fd, 0, SEEK_SET);
  if (read(state_fd, state, sizeof(state)) < 0) {
    ALOGE("veskservice failed to read display state file: %s", strerror(errno));
    SetDisplayOn(false);
    return;
  }
  state[sizeof(state) - 1] = '\0';
  const bool on = DisplayStateIsOn(state);
  if (on && !display_on_) ALOGI("Enable sensor for display state: %s", state);
  if (!on && display_on_) ALOGI("Disable sensor for display state: %s", state);
  SetDisplayOn(on);
}

void VESKService::SetDisplayOn(bool on) {
  if (on == display_on_) return;
  const int32_t period = on ? kDisplayOnPeriodMs : 0;
  work_queues_[kSpectralWorkLoop].PushAndSignal(WorkItem{on, kModeAls, internal_handle_, period});
  display_on_ = on;
}

void VESKService::WakeDisplayMonitor() {
  if (!display_monitor_wake_.ok()) return;
  const uint64_t one = 1;
  if (write(display_monitor_wake_.get(), &one, sizeof(one)) != sizeof(one)) {
    ALOGW("%s: %s", __func__, strerror(errno));
  }
}

}  // namespace android::vesk::binder
