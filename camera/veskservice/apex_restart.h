// The daemon's reaction to an update of the camera HAL's APEX package: it ends
// itself so that the service supervisor starts it again on the new package.
//
//   auto listener = android::apex::ApexUpdateListener::Make(
//       android::vesk::kCameraHalApexPackage, android::vesk::RestartOnApexUpdate,
//       /*notify_initial=*/false, android::vesk::kApexInfoListFile);
//
// RestartOnApexUpdate ignores both sets, logs "APEX version updated.
// Restarting." at INFO under "veskservice_main" and calls exit(0) on the
// calling (listener) thread, with every other thread still running. It never
// returns.
#pragma once

#include "apex_update_listener.h"

namespace android::vesk {

inline constexpr char kCameraHalApexPackage[] = "com.norvane.quenby.camera.hal";
inline constexpr char kApexInfoListFile[] = "/apex/apex-info-list.xml";

[[noreturn]] void RestartOnApexUpdate(const apex::ApexUpdateListener::Infos& previous,
                                      const apex::ApexUpdateListener::Infos& now);

}  // namespace android::vesk
