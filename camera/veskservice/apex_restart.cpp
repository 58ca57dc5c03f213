#define LOG_TAG "veskservice_main"

#include "apex_restart.h"

#include <log/log.h>
#include <stdlib.h>

namespace android::vesk {

void RestartOnApexUpdate(const apex::ApexUpdateListener::Infos& /*previous*/,
                         const apex::ApexUpdateListener::Infos& /*now*/) {
  ALOGI("APEX version updated. Restarting.");
  // Nothing is torn down first: the supervisor restarts the whole process.
  exit(0);
}

}  // namespace android::vesk
