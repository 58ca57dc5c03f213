/*
 * Creates and deletes handles around a shared state. Deletion marks the state before dropping the
 * handle's reference, so whoever else holds the state can still read the flag and the functions
 * after the handle is gone.
 */
#include "death_recipient.h"

#include <new>

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied on_died) {
  if (on_died == nullptr) return nullptr;
  auto state = std::make_shared<vesk::binder::DeathRecipientState>();
  state->on_died = on_died;
  return new AIBinder_DeathRecipient{std::move(state)};
}

void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked on_unlinked) {
  if (recipient != nullptr) recipient->state->on_unlinked.store(on_unlinked);
}

void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
  if (recipient == nullptr) return;
  recipient->state->deleted.store(true);
  delete recipient;
}
