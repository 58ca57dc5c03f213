/*
 * Forwards calls on a peer's object to its session and settles how each death link ends.
 * LinkToDeath stores links under mutex_, and MarkDead copies them out for delivery. Deliver and
 * Cancel then compete for a link's atomic state, and only the winner goes on to on_unlinked.
 */
#include "remote_binder.h"

#include <utility>

#include "parcel.h"
#include "session.h"

namespace vesk::binder {

void DeathLink::Deliver() {
  int pending = kPending;
  if (!state_.compare_exchange_strong(pending, kStarted)) return;
  // A deleted recipient misses on_died, but its cookie still gets on_unlinked below.
  if (!recipient_->deleted.load()) recipient_->on_died(cookie_);
  Unlinked();
}

bool DeathLink::Cancel() {
  int pending = kPending;
  if (!state_.compare_exchange_strong(pending, kCancelled)) return false;
  Unlinked();
  return true;
}

void DeathLink::Unlinked() const {
  AIBinder_DeathRecipient_onBinderUnlinked on_unlinked = recipient_->on_unlinked.load();
  if (on_unlinked != nullptr) on_unlinked(cookie_);
}

RemoteBinder::RemoteBinder(std::shared_ptr<Session> session, uint64_t id)
    : AIBinder(nullptr), session_(std::move(session)), id_(id) {}

bool RemoteBinder::IsAlive() const {
  // Checked before locking: in a forked child, mutex_ may be held by a thread that no longer
  // exists.
  if (session_->abandoned()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return !dead_;
}

binder_status_t RemoteBinder::Ping() {
  AParcel in;
  AParcel out;
  return session_->Transact(id_, kPingTransaction, &in, &out, 0);
}

binder_status_t RemoteBinder::Transact(transaction_code_t code, const AParcel* in, AParcel* out,
                                       binder_flags_t flags) {
  return session_->Transact(id_, code, in, out, flags);
}

binder_status_t RemoteBinder::LinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return STATUS_DEAD_OBJECT;
  links_.push_back(std::make_shared<DeathLink>(recipient->state, cookie));
  return STATUS_OK;
}

binder_status_t RemoteBinder::UnlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
  std::shared_ptr<DeathLink> unlinked;
  bool dead;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = links_.begin();
    while (it != links_.end() && !(*it)->Matches(recipient, cookie)) ++it;
    // Linking the same pair twice makes two links; each unlink removes one, so a third call ends
    // here.
    if (it == links_.end()) return dead_ ? STATUS_DEAD_OBJECT : STATUS_NAME_NOT_FOUND;
    unlinked = std::move(*it);
    links_.erase(it);
    // Read under the lock that removes the link: if false, MarkDead never copied it, so Cancel
    // below must win.
    dead = dead_;
  }
  // After the death, a notice not yet started is cancelled; one already
  // running is not waited for, as its handler may wait for a lock that the
  // caller holds (its cookie ends with onUnlinked, after the handler).
  if (unlinked->Cancel()) return STATUS_OK;
  return dead ? STATUS_DEAD_OBJECT : STATUS_OK;
}

bool RemoteBinder::AssociateClass(const AIBinder_Class* clazz) {
  const AIBinder_Class* expected = nullptr;
  if (clazz_.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel)) return true;
  // The failed exchange left the class already set in `expected`; another class object with an
  // equal descriptor also passes.
  return expected == clazz || expected->descriptor == clazz->descriptor;
}

void RemoteBinder::MarkDead(DeathNotices* notices) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return;
  dead_ = true;
  // Copied, not moved, so UnlinkToDeath can still find and cancel a notice that has not started.
  notices->insert(notices->end(), links_.begin(), links_.end());
}

void RemoteBinder::OnLastStrongRef() { session_->ProxyGone(this); }

}  // namespace vesk::binder
