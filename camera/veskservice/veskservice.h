// The veskservice binder service: building it, registering it and serving.
//
//   // main():
//   android::vesk::binder::CreateAndRegisterService();  // >= 4 s, then "veskservice"
//   android::vesk::binder::JoinThreadPool();            // does not return
//
//   // tests and tools, in process, without the start-up pause:
//   android::vesk::binder::ServiceOptions options;
//   options.startup_delay = std::chrono::milliseconds(0);
//   options.display_state_file = "/tmp/test-state";  // instead of the backlight's
//   std::shared_ptr<aidl::android::vesk::IVESKService> service =
//       android::vesk::binder::MakeService(options);
//
// Building the service reads the two system properties and creates the sensor
// objects the device has; it blocks the calling thread for the start-up
// delay. The service's operations are thread-safe (they run one at a time).
// Production code uses the default options only.
#pragma once

#include <aidl/android/vesk/IVESKService.h>

#include <chrono>
#include <memory>
#include <string>

namespace android::vesk::binder {

inline constexpr char kServiceName[] = "veskservice";
// Pause at start-up, before the sensors are created.
inline constexpr std::chrono::milliseconds kStartupDelay{4000};
// The display backlight's state as the kernel publishes it; a change raises
// POLLPRI on it.
inline constexpr char kDisplayStateFile[] = "/sys/class/backlight/panel0-backlight/state";

struct ServiceOptions {
  std::chrono::milliseconds startup_delay = kStartupDelay;
  std::string display_state_file = kDisplayStateFile;
};

// Builds the one service object (shared ownership; it lives while a reference
// to it or to its binder exists).
std::shared_ptr<aidl::android::vesk::IVESKService> MakeService(
    const ServiceOptions& options = ServiceOptions());

// Builds the service with the default options and registers it with the
// service manager as "veskservice". A refused registration is logged, not
// fatal: the daemon keeps running unregistered.
void CreateAndRegisterService();
// The same with `options`: for a host entry of the daemon that starts it
// without the start-up pause.
void CreateAndRegisterService(const ServiceOptions& options);

// Starts the binder thread pool and makes the calling thread join it.
void JoinThreadPool();

}  // namespace android::vesk::binder
