// What a death link's cookie stands for, and the process-wide registry of
// them.
//
//   entry.death_cookie = DeathCookies::Add(DeathCookie{binder, service});
//   AIBinder_linkToDeath(binder, recipient, DeathCookies::AsCookie(entry.death_cookie));
//   // in the handler: DeathCookies::Find(DeathCookies::FromCookie(cookie))
//   DeathCookies::Remove(entry.death_cookie);  // once the link is undone
//
// Every member is thread-safe.
#pragma once

#include <android/binder_ibinder.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "annotated_mutex.h"

namespace android::vesk::binder {

class VESKService;

// What a death link's cookie stands for. The cookie itself is only a key into
// DeathCookies, never a pointer: a notification may still be on its way after
// Close has freed the entry (or the service has gone), and a key that is no
// longer registered is simply not found.
struct DeathCookie {
  AIBinder* binder = nullptr;
  std::weak_ptr<VESKService> service;
};

// Process-wide: a death notification carries no service of its own.
class DeathCookies {
 public:
  // A new key, never used before, for `cookie`.
  static uint64_t Add(DeathCookie cookie);
  // The cookie of `key`; none once it is removed.
  static std::optional<DeathCookie> Find(uint64_t key);
  static void Remove(uint64_t key);
  static void* AsCookie(uint64_t key) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(key));
  }
  static uint64_t FromCookie(void* cookie) { return reinterpret_cast<uintptr_t>(cookie); }

 private:
  static DeathCookies& Get();
  // A leaf: held only to change or copy from the map.
  Mutex mutex_;
  uint64_t last_key_ GUARDED_BY(mutex_) = 0;  // keys are never reused
  std::unordered_map<uint64_t, DeathCookie> cookies_ GUARDED_BY(mutex_);
};

}  // namespace android::vesk::binder
