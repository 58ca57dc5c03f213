// The test kit's entry of the daemon: main.cpp's steps, with the service
// built without the device's start-up pause, so that a test waits only for
// the daemon's real start. The device's main.cpp and its pause stay as they are.
#define LOG_TAG "veskservice_main"

#include <log/log.h>

#include <chrono>
#include <memory>

#include "apex_restart.h"
#include "apex_update_listener.h"
#include "veskservice.h"

int main(int /*argc*/, char** /*argv*/) {
  std::unique_ptr<android::apex::ApexUpdateListener> listener =
      android::apex::ApexUpdateListener::Make(
          android::vesk::kCameraHalApexPackage, android::vesk::RestartOnApexUpdate,
          /*notify_initial=*/false, android::vesk::kApexInfoListFile);
  ALOGI("Using ApexUpdateListener: %p", static_cast<void*>(listener.get()));
  android::vesk::binder::ServiceOptions options;
  options.startup_delay = std::chrono::milliseconds(0);
  android::vesk::binder::CreateAndRegisterService(options);
  android::vesk::binder::JoinThreadPool();
  listener.reset();
  return 1;
}
