// The end-to-end tests' wait for the daemon's registration.
//
//   Daemon daemon(dir);
//   std::shared_ptr<IVESKService> service = WaitForService();
//   ASSERT_NE(service, nullptr) << daemon.Log();
#pragma once

#include <aidl/android/vesk/IVESKService.h>

#include <memory>

namespace vesk::e2e {

// The service once registered on this process's registry; null when not
// within the limit (kLimit). The lookup thread may outlive a failed wait, so
// it owns what it uses.
std::shared_ptr<aidl::android::vesk::IVESKService> WaitForService();

}  // namespace vesk::e2e
