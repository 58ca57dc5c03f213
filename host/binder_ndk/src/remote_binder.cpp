#include "remote_binder.h"

#include <utility>

#include "parcel.h"
#include "session.h"

namespace vesk::binder {

void DeathNotice::Deliver() const {
  if (!recipient->deleted.load()) recipient->on_died(cookie);
  AIBinder_DeathRecipient_onBinderUnlinked on_unlinked = recipient->on_unlinked.load();
  if (on_unlinked != nullptr) on_unlinked(cookie);
}

RemoteBinder::RemoteBinder(std::shared_ptr<Session> session, uint64_t id)
    : AIBinder(nullptr), session_(std::move(session)), id_(id) {}

bool RemoteBinder::IsAlive() const {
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
  links_.push_back(DeathNotice{recipient->state, cookie});
  return STATUS_OK;
}

binder_status_t RemoteBinder::UnlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
  DeathNotice unlinked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return STATUS_DEAD_OBJECT;
    auto it = links_.begin();
    while (it != links_.end() && (it->recipient != recipient->state || it->cookie != cookie)) ++it;
    if (it == links_.end()) return STATUS_NAME_NOT_FOUND;
    unlinked = std::move(*it);
    links_.erase(it);
  }
  AIBinder_DeathRecipient_onBinderUnlinked on_unlinked = unlinked.recipient->on_unlinked.load();
  if (on_unlinked != nullptr) on_unlinked(cookie);
  return STATUS_OK;
}

bool RemoteBinder::AssociateClass(const AIBinder_Class* clazz) {
  const AIBinder_Class* expected = nullptr;
  if (clazz_.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel)) return true;
  return expected == clazz || expected->descriptor == clazz->descriptor;
}

void RemoteBinder::MarkDead(std::vector<DeathNotice>* notices) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return;
  dead_ = true;
  for (DeathNotice& link : links_) notices->push_back(std::move(link));
  links_.clear();
}

void RemoteBinder::OnLastStrongRef() { session_->ProxyGone(this); }

}  // namespace vesk::binder
