// RAII owners of the NDK's C objects.
//
//   ndk::SpAIBinder binder(AIBinder_new(clazz, args));   // adopts the reference
//   ndk::ScopedAStatus status = ndk::ScopedAStatus::fromServiceSpecificError(-22);
//   ndk::ScopedAParcel reply;  AIBinder_transact(..., reply.getR(), 0);
//
// Each owner holds one reference or object and releases it when destroyed or
// reset. One owner is not thread-safe; distinct owners are independent.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <string>

namespace ndk {

// A strong reference to an AIBinder.
class SpAIBinder {
 public:
  SpAIBinder() = default;
  explicit SpAIBinder(AIBinder* binder) : binder_(binder) {}  // adopts
  // Lets a plain nullptr convert implicitly, while a raw AIBinder* needs an explicit construction
  // because that hands over a reference.
  SpAIBinder(std::nullptr_t) : SpAIBinder() {}
  // A copy takes a strong reference of its own, so a count of 1 becomes 2 and each owner later
  // drops one.
  SpAIBinder(const SpAIBinder& other) : binder_(other.binder_) {
    if (binder_ != nullptr) AIBinder_incStrong(binder_);
  }
  // Moving leaves the count alone: the reference changes hands and the source ends up null, so its
  // destructor releases nothing.
  SpAIBinder(SpAIBinder&& other) noexcept : binder_(other.release()) {}
  ~SpAIBinder() { set(nullptr); }
  SpAIBinder& operator=(const SpAIBinder& other) {
    if (this != &other) {
      // The new reference is taken before set() drops the old one. If both owners hold the same
      // binder at count 2, it goes to 3 and back to 2; and should the old binder's destruction
      // take `other` with it, the new binder is already held.
      if (other.binder_ != nullptr) AIBinder_incStrong(other.binder_);
      set(other.binder_);
    }
    return *this;
  }
  SpAIBinder& operator=(SpAIBinder&& other) noexcept {
    if (this != &other) set(other.release());
    return *this;
  }

  // Borrowed: the count is unchanged, so the pointer is good only while some owner still holds a
  // reference.
  AIBinder* get() const { return binder_; }
  // Adopts `binder`, releasing the one held.
  void set(AIBinder* binder) {
    // The slot gets its new value before the old reference is dropped, because the last decStrong
    // can run the class's onDestroy, and code reached from there must not find the dying binder
    // here.
    AIBinder* old = binder_;
    binder_ = binder;
    if (old != nullptr) AIBinder_decStrong(old);
  }
  // Gives up ownership without decrementing; the caller must now balance the reference with
  // AIBinder_decStrong or another owner.
  AIBinder* release() {
    AIBinder* binder = binder_;
    binder_ = nullptr;
    return binder;
  }
  // The slot itself, for calls that take or give a reference through it;
  // whatever it holds when overwritten is not released.
  AIBinder** getR() { return &binder_; }

  // Comparison is by object identity, so two owners are equal when they hold the same AIBinder, or
  // both hold null.
  bool operator==(const SpAIBinder& rhs) const { return binder_ == rhs.binder_; }
  bool operator!=(const SpAIBinder& rhs) const { return binder_ != rhs.binder_; }
  bool operator<(const SpAIBinder& rhs) const { return binder_ < rhs.binder_; }

 private:
  AIBinder* binder_ = nullptr;
};

namespace impl {

// Owns one T, released with Destroy; `kDefault` means none.
template <typename T, void (*Destroy)(T), T kDefault>
class ScopedAResource {
 public:
  explicit ScopedAResource(T t = kDefault) : t_(t) {}
  ~ScopedAResource() { set(kDefault); }
  // There is no count to raise for these objects, so a copy would make two owners destroy the same
  // one; ownership can only move.
  ScopedAResource(const ScopedAResource&) = delete;
  ScopedAResource& operator=(const ScopedAResource&) = delete;
  ScopedAResource(ScopedAResource&& other) noexcept : t_(other.release()) {}
  ScopedAResource& operator=(ScopedAResource&& other) noexcept {
    if (this != &other) set(other.release());
    return *this;
  }

  T get() const { return t_; }
  // Takes ownership of `t`, which must not be the object already held: that one is destroyed here
  // while the slot would go on pointing at it.
  void set(T t) {
    T old = t_;
    t_ = t;
    // Empty and moved-from owners hold kDefault, so Destroy is not called for them.
    if (old != kDefault) Destroy(old);
  }
  T release() {
    T t = t_;
    t_ = kDefault;
    return t;
  }
  // The slot itself (see SpAIBinder::getR).
  T* getR() { return &t_; }

 private:
  T t_;
};

}  // namespace impl

// Passing getR() as the `in` argument of AIBinder_transact fits this owner: the call nulls the
// slot even on failure, so the destructor does not delete the parcel again.
class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
 public:
  explicit ScopedAParcel(AParcel* parcel = nullptr) : ScopedAResource(parcel) {}
  ScopedAParcel(ScopedAParcel&&) = default;
  ScopedAParcel& operator=(ScopedAParcel&&) = default;
};

// A status; no object held means OK.
class ScopedAStatus : public impl::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
 public:
  explicit ScopedAStatus(AStatus* status = nullptr) : ScopedAResource(status) {}
  ScopedAStatus(ScopedAStatus&&) = default;
  ScopedAStatus& operator=(ScopedAStatus&&) = default;

  // The null test comes first so that an empty owner counts as success without a call into the C
  // API; the getters below follow the same pattern.
  bool isOk() const { return get() == nullptr || AStatus_isOk(get()); }
  binder_exception_t getExceptionCode() const {
    return get() == nullptr ? EX_NONE : AStatus_getExceptionCode(get());
  }
  int32_t getServiceSpecificError() const {
    return get() == nullptr ? 0 : AStatus_getServiceSpecificError(get());
  }
  binder_status_t getStatus() const {
    return get() == nullptr ? STATUS_OK : AStatus_getStatus(get());
  }
  const char* getMessage() const { return get() == nullptr ? "" : AStatus_getMessage(get()); }
  std::string getDescription() const {
    if (get() == nullptr) return "Status(0, EX_NONE): ''";
    // The description is a separate string that must go back through AStatus_deleteDescription, so
    // it is copied into a std::string before being freed.
    const char* text = AStatus_getDescription(get());
    std::string description(text);
    AStatus_deleteDescription(text);
    return description;
  }

  // Holds the object AStatus_newOk returns, unlike a default-constructed status, which holds null;
  // isOk() handles both forms.
  static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
  static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
    return ScopedAStatus(AStatus_fromExceptionCode(exception));
  }
  static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                    const char* message) {
    return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
  }
  static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
    return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
  }
  static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                           const char* message) {
    return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
  }
  static ScopedAStatus fromStatus(binder_status_t status) {
    return ScopedAStatus(AStatus_fromStatus(status));
  }
};

// Must outlive the links made with it if their death notifications are wanted: once the recipient
// is deleted, those links no longer call onBinderDied.
class ScopedAIBinder_DeathRecipient
    : public impl::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete,
                                   nullptr> {
 public:
  explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* recipient = nullptr)
      : ScopedAResource(recipient) {}
  ScopedAIBinder_DeathRecipient(ScopedAIBinder_DeathRecipient&&) = default;
  ScopedAIBinder_DeathRecipient& operator=(ScopedAIBinder_DeathRecipient&&) = default;
};

// Owns the weak handle, not the binder, so holding one does not keep the object alive; use
// promote() and check for null before each use.
class ScopedAIBinder_Weak
    : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
 public:
  explicit ScopedAIBinder_Weak(AIBinder_Weak* weak = nullptr) : ScopedAResource(weak) {}
  ScopedAIBinder_Weak(ScopedAIBinder_Weak&&) = default;
  ScopedAIBinder_Weak& operator=(ScopedAIBinder_Weak&&) = default;
  // A strong reference, or null when the object is gone.
  SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

}  // namespace ndk
