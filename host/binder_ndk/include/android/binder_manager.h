// The service manager: publish a binder under a name, look names up.
//
//   AServiceManager_addService(service->asBinder().get(), "veskservice");
//   ndk::SpAIBinder binder(AServiceManager_waitForService("veskservice"));
//
// On the host the names live in a registry directory: $VESK_BINDER_DIR when
// set, else a directory private to the user. A lookup in the process that
// registered the name gives the local binder itself. Thread-safe.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// EX_NONE on success; the registry then holds a strong reference for the rest
// of the process. EX_ILLEGAL_ARGUMENT for a null or unusable name or binder,
// EX_ILLEGAL_STATE when a live process holds the name or the registry is unusable.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);
// A new strong reference, or null when nothing is registered under the name.
AIBinder* AServiceManager_checkService(const char* instance);
AIBinder* AServiceManager_getService(const char* instance);
// Waits until the name is registered; a new strong reference.
AIBinder* AServiceManager_waitForService(const char* instance);

#ifdef __cplusplus
}
#endif
