// AServiceManager_*: the registry's C API.
#include <android/binder_manager.h>

#include "registry.h"

using vesk::binder::Registry;

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
  return Registry::Get().Add(binder, instance);
}

AIBinder* AServiceManager_checkService(const char* instance) {
  // release() passes the strong reference to the caller, who must drop it with AIBinder_decStrong.
  return Registry::Get().Check(instance).release();
}

AIBinder* AServiceManager_getService(const char* instance) {
  // Does not wait: a name not served yet gives null at once.
  return AServiceManager_checkService(instance);
}

AIBinder* AServiceManager_waitForService(const char* instance) {
  if (instance == nullptr) return nullptr;
  return Registry::Get().Wait(instance).release();
}
