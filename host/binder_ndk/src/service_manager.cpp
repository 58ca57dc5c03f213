// AServiceManager_*: names registered in this process.
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace {

struct LocalServices {
  std::mutex mutex;
  std::condition_variable added;
  std::map<std::string, ndk::SpAIBinder> by_name;  // guarded by mutex
};

// Never destroyed: services stay registered until the process ends.
LocalServices& Services() {
  static LocalServices* services = new LocalServices;
  return *services;
}

AIBinder* Lookup(LocalServices& services, const std::string& name) {
  auto it = services.by_name.find(name);
  if (it == services.by_name.end()) return nullptr;
  AIBinder_incStrong(it->second.get());
  return it->second.get();
}

}  // namespace

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
  if (binder == nullptr || instance == nullptr || *instance == '\0') return EX_ILLEGAL_ARGUMENT;
  LocalServices& services = Services();
  std::lock_guard<std::mutex> lock(services.mutex);
  if (services.by_name.count(instance) != 0) return EX_ILLEGAL_STATE;
  AIBinder_incStrong(binder);
  services.by_name.emplace(instance, ndk::SpAIBinder(binder));
  services.added.notify_all();
  return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
  if (instance == nullptr) return nullptr;
  LocalServices& services = Services();
  std::lock_guard<std::mutex> lock(services.mutex);
  return Lookup(services, instance);
}

AIBinder* AServiceManager_getService(const char* instance) {
  return AServiceManager_checkService(instance);
}

AIBinder* AServiceManager_waitForService(const char* instance) {
  if (instance == nullptr) return nullptr;
  LocalServices& services = Services();
  std::unique_lock<std::mutex> lock(services.mutex);
  AIBinder* binder = nullptr;
  services.added.wait(lock, [&] { return (binder = Lookup(services, instance)) != nullptr; });
  return binder;
}
