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

// The restart above is the daemon's only exit, and it leaves the service's
// threads as they are. A display monitor that found nothing to watch has
// ended and waits for the join of a teardown that never comes; to
// ThreadSanitizer that is a leaked thread, and it would turn the restart's
// status 0 into its own. Only that thread's report is suppressed.
#if defined(__SANITIZE_THREAD__)
#define VESK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_THREAD_SANITIZER 1
#endif
#endif
#ifdef VESK_THREAD_SANITIZER
extern "C" const char* __tsan_default_suppressions() { return "thread:StartDisplayMonitor\n"; }
#endif
