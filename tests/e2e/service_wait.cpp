/*
 * Puts a limit on a blocking service lookup by running it in a detached thread and waiting on a
 * future, which is abandoned when the time is up.
 */
#include "service_wait.h"

#include <android/binder_manager.h>

#include <future>
#include <thread>

#include "processes.h"

namespace vesk::e2e {

std::shared_ptr<aidl::android::vesk::IVESKService> WaitForService() {
  auto found = std::make_shared<std::promise<ndk::SpAIBinder>>();
  std::future<ndk::SpAIBinder> binder = found->get_future();
  std::thread([found] {
    found->set_value(ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  }).detach();
  if (binder.wait_for(kLimit) != std::future_status::ready) return nullptr;
  return aidl::android::vesk::IVESKService::fromBinder(binder.get());
}

}  // namespace vesk::e2e
