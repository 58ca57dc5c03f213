// AIBinder_DeathRecipient: the functions a death link calls.
//
//   AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(OnDied);
//   AIBinder_linkToDeath(proxy, recipient, cookie);   // OnDied(cookie) once, on death
//
// Shared by its creator and by every link made with it, so that deleting it
// while a notification is on its way is safe. Thread-safe.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <memory>

namespace vesk::binder {

struct DeathRecipientState {
  AIBinder_DeathRecipient_onBinderDied on_died;
  std::atomic<AIBinder_DeathRecipient_onBinderUnlinked> on_unlinked{nullptr};
  // Cleared when the creator deletes the recipient; links made with it are gone.
  std::atomic<bool> deleted{false};
};

}  // namespace vesk::binder

struct AIBinder_DeathRecipient {
  std::shared_ptr<vesk::binder::DeathRecipientState> state;
};
