// RemoteBinder: the proxy for an object of the peer on one connection.
//
//   ndk::SpAIBinder proxy = table.ReceiveProxy(id, session);
//   AIBinder_transact(proxy.get(), code, &in, &out, 0);   // -> Session::Transact
//
// When its connection ends it is dead: calls answer STATUS_DEAD_OBJECT and each
// death link fires once. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "death_recipient.h"
#include "ibinder.h"

namespace vesk::binder {

class Session;

// A death notification waiting to be delivered.
struct DeathNotice {
  std::shared_ptr<DeathRecipientState> recipient;
  void* cookie;
  void Deliver() const;
};

class RemoteBinder final : public AIBinder {
 public:
  RemoteBinder(std::shared_ptr<Session> session, uint64_t id);

  bool IsRemote() const override { return true; }
  bool IsAlive() const override;
  binder_status_t Ping() override;
  binder_status_t Transact(transaction_code_t code, const AParcel* in, AParcel* out,
                           binder_flags_t flags) override;
  binder_status_t LinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) override;
  binder_status_t UnlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) override;
  // The peer's object is not asked for its descriptor: a proxy takes the first
  // class it is given, and a wrong one shows as STATUS_BAD_TYPE on the first call.
  bool AssociateClass(const AIBinder_Class* clazz) override;

  // Marks the proxy dead and hands out its links, once.
  void MarkDead(std::vector<DeathNotice>* notices);

  uint64_t id() const { return id_; }
  Session* session() const { return session_.get(); }
  uint32_t received = 0;  // references received; guarded by the ObjectTable's mutex

 protected:
  void OnLastStrongRef() override;

 private:
  const std::shared_ptr<Session> session_;
  const uint64_t id_;

  mutable std::mutex mutex_;
  bool dead_ = false;               // guarded by mutex_
  std::vector<DeathNotice> links_;  // guarded by mutex_
};

}  // namespace vesk::binder
