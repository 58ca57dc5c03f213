// The AIBinder object model: a reference-counted base with a local kind
// (ABBinder: class + user data, served by onTransact) and a remote kind (a
// proxy, in the transport). Weak references keep the memory, strong ones the
// object: at the last strong reference OnLastStrongRef runs (a local binder
// destroys its user data, a proxy releases the remote object), and the memory
// goes with the last weak reference.
//
//   AIBinder* binder = new ABBinder(clazz, user_data);   // strong 1
//   binder->IncStrong(); binder->DecStrong();
//
// Reference counting and Transact are thread-safe.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstdint>
#include <string>

struct AIBinder_Class {
  std::string descriptor;
  AIBinder_Class_onCreate on_create;
  AIBinder_Class_onDestroy on_destroy;
  AIBinder_Class_onTransact on_transact;
  std::atomic<AIBinder_onDump> on_dump{nullptr};
};

namespace vesk::binder {

// Transactions of the binder itself, outside the user range.
constexpr transaction_code_t kPingTransaction = 0x5f504e47;  // '_PNG'
constexpr transaction_code_t kDumpTransaction = 0x5f444d50;  // '_DMP'

// The owner's side of kDumpTransaction (dump.cpp): runs the class's onDump
// into a bounded in-memory file and writes its bytes into `out`.
binder_status_t ServeDump(AIBinder* binder, const AParcel* in, AParcel* out);

}  // namespace vesk::binder

struct AIBinder {
 public:
  explicit AIBinder(const AIBinder_Class* clazz) : clazz_(clazz) {}
  AIBinder(const AIBinder&) = delete;
  AIBinder& operator=(const AIBinder&) = delete;

  void IncStrong() { strong_.fetch_add(1, std::memory_order_relaxed); }
  void DecStrong();
  // Takes a strong reference unless the last one has gone already.
  bool TryIncStrong();
  void IncWeak() { weak_.fetch_add(1, std::memory_order_relaxed); }
  void DecWeak();
  int32_t StrongCount() const { return strong_.load(std::memory_order_relaxed); }

  virtual bool IsRemote() const = 0;
  virtual bool IsAlive() const = 0;
  virtual binder_status_t Ping() = 0;
  // `in` is read from its start; on STATUS_OK `out` holds the reply.
  virtual binder_status_t Transact(transaction_code_t code, const AParcel* in, AParcel* out,
                                   binder_flags_t flags) = 0;
  virtual binder_status_t LinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) = 0;
  virtual binder_status_t UnlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) = 0;
  virtual bool AssociateClass(const AIBinder_Class* clazz) = 0;
  virtual void* GetUserData() { return nullptr; }
  const AIBinder_Class* GetClass() const { return clazz_.load(std::memory_order_acquire); }

 protected:
  virtual ~AIBinder() = default;
  // Runs once, when the last strong reference goes.
  virtual void OnLastStrongRef() = 0;

  std::atomic<const AIBinder_Class*> clazz_;

 private:
  std::atomic<int32_t> strong_{1};
  std::atomic<int32_t> weak_{1};  // one for all strong references together
};

// A binder served in this process.
class ABBinder final : public AIBinder {
 public:
  ABBinder(const AIBinder_Class* clazz, void* user_data) : AIBinder(clazz), user_data_(user_data) {}

  bool IsRemote() const override { return false; }
  bool IsAlive() const override { return true; }
  binder_status_t Ping() override { return STATUS_OK; }
  // Checks the interface token, then runs the class's onTransact on this thread.
  binder_status_t Transact(transaction_code_t code, const AParcel* in, AParcel* out,
                           binder_flags_t flags) override;
  binder_status_t LinkToDeath(AIBinder_DeathRecipient*, void*) override {
    return STATUS_INVALID_OPERATION;
  }
  binder_status_t UnlinkToDeath(AIBinder_DeathRecipient*, void*) override {
    return STATUS_NAME_NOT_FOUND;
  }
  bool AssociateClass(const AIBinder_Class* clazz) override { return clazz == GetClass(); }
  void* GetUserData() override { return user_data_; }

 protected:
  void OnLastStrongRef() override;

 private:
  void* const user_data_;
};

namespace vesk::binder {

// Reads and checks the interface token that AIBinder_prepareTransaction wrote.
bool ReadInterfaceToken(const AParcel* in, const AIBinder_Class* clazz);

}  // namespace vesk::binder
