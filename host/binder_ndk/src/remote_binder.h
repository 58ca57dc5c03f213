// RemoteBinder: the proxy for an object of the peer on one connection.
//
//   ndk::SpAIBinder proxy = table.ReceiveProxy(id, session);
//   AIBinder_transact(proxy.get(), code, &in, &out, 0);   // -> Session::Transact
//
// When its connection ends it is dead: calls answer STATUS_DEAD_OBJECT and each
// death link fires once, posted (Process::PostDeathNotices), never on the
// thread that ended the connection. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "death_recipient.h"
#include "ibinder.h"

namespace vesk::binder {

class Session;

// One death link. Its notice runs at most once: delivered after the death,
// or cancelled by an unlink that comes before the notice has started.
class DeathLink {
 public:
  DeathLink(std::shared_ptr<DeathRecipientState> recipient, void* cookie)
      : recipient_(std::move(recipient)), cookie_(cookie) {}
  bool Matches(const AIBinder_DeathRecipient* recipient, void* cookie) const {
    return recipient_ == recipient->state && cookie_ == cookie;
  }
  // Runs the notice unless it was cancelled, then ends the link.
  void Deliver();
  // True when the notice had not started: it never will, and the link ends now.
  bool Cancel();

 private:
  enum State { kPending, kStarted, kCancelled };
  void Unlinked() const;

  const std::shared_ptr<DeathRecipientState> recipient_;
  void* const cookie_;
  std::atomic<int> state_{kPending};
};
using DeathNotices = std::vector<std::shared_ptr<DeathLink>>;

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
  void MarkDead(DeathNotices* notices);

  uint64_t id() const { return id_; }
  Session* session() const { return session_.get(); }
  uint32_t received = 0;  // references received; guarded by the ObjectTable's mutex

 protected:
  void OnLastStrongRef() override;

 private:
  const std::shared_ptr<Session> session_;
  const uint64_t id_;

  mutable std::mutex mutex_;
  bool dead_ = false;    // guarded by mutex_
  DeathNotices links_;  // kept after the death, for unlinks; guarded by mutex_
};

}  // namespace vesk::binder
