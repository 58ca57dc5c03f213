// A simulated display panel for a host daemon's own process: the backlight's
// sysfs state file, served with FUSE by a child process, shown at its sysfs path
// in a mount namespace of the process's own, so that the daemon's display
// monitor reads and polls it as on a device and nothing else on the host
// sees it.
//
//   std::string failure;
//   std::unique_ptr<SimulatedDisplay> display = SimulatedDisplay::Start(false, &failure);
//   if (display == nullptr) ALOGW("no simulated display: %s", failure.c_str());
//   display->Switch(true, &failure);  // the monitor sees "On" and a POLLPRI
//
// Start changes the whole process's mount namespace (and, where it is not
// root, enters a user namespace first, the user mapped to itself) and forks
// the server, which ends with this process: call it before any other thread
// runs. Switch and State are thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace vesk::sim_control {

inline constexpr char kBacklightDir[] = "/sys/class/backlight/panel0-backlight";

class SimulatedDisplay {
 public:
  // Null, with `*failure` saying which step failed and why, where the host
  // does not allow it (no root and no user namespaces, no /dev/fuse).
  static std::unique_ptr<SimulatedDisplay> Start(bool on, std::string* failure);

  // Shows "On" or "Off" (a change, as sysfs raises it); false (and
  // `*failure`) when the server does not take it.
  bool Switch(bool on, std::string* failure);
  // "On" or "Off".
  std::string State() const;

 private:
  explicit SimulatedDisplay(bool on) : on_(on) {}

  std::atomic<bool> on_;
};

}  // namespace vesk::sim_control
