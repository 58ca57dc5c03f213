#define LOG_TAG "veskservice_main"

#include <log/log.h>

#include <memory>

#include "apex_restart.h"
#include "apex_update_listener.h"
#include "veskservice.h"

int main(int /*argc*/, char** /*argv*/) {
  // A null listener is logged by Make; the daemon then runs without the watch.
  std::unique_ptr<android::apex::ApexUpdateListener> listener =
      android::apex::ApexUpdateListener::Make(
          android::vesk::kCameraHalApexPackage, android::vesk::RestartOnApexUpdate,
          /*notify_initial=*/false, android::vesk::kApexInfoListFile);
  ALOGI("Using ApexUpdateListener: %p", static_cast<void*>(listener.get()));
  android::vesk::binder::CreateAndRegisterService();
  android::vesk::binder::JoinThreadPool();
  listener.reset();
  return 1;
}
