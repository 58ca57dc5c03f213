// AIBinder reference counting, the local binder, and the C API of
// binder_ibinder.h that is not about death.
#include "ibinder.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "parcel.h"

// Keeps the binder's memory but not the object's life: `binder` can be dereferenced as long as
// this handle exists, even after OnLastStrongRef has run.
struct AIBinder_Weak {
  AIBinder* binder;  // holds a weak reference
};

// The weak reference dropped last is the one that all strong references share. It has to outlive
// OnLastStrongRef, or another thread's DecWeak could free the object while that still runs.
void AIBinder::DecStrong() {
  // Release publishes this thread's writes to the object; acquire lets the thread that drops the
  // last reference see everyone's writes before it tears the object down.
  if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    OnLastStrongRef();
    DecWeak();
  }
}

// Counts up only from a value above zero. A plain increment could go from 0 to 1 on an object
// whose OnLastStrongRef has already started.
bool AIBinder::TryIncStrong() {
  int32_t count = strong_.load(std::memory_order_relaxed);
  while (count > 0) {
    // A failed exchange reloads `count`, so the loop tests the fresh value: when 1 was read but
    // the count is now 0, the loop ends and the result is false.
    if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

// May delete the object, so a caller must not touch it afterwards unless it holds another
// reference.
void AIBinder::DecWeak() {
  if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ABBinder::OnLastStrongRef() {
  const AIBinder_Class* clazz = GetClass();
  if (clazz->on_destroy != nullptr) clazz->on_destroy(user_data_);
}

binder_status_t ABBinder::Transact(transaction_code_t code, const AParcel* in, AParcel* out,
                                   binder_flags_t /*flags*/) {
  // Ping and dump come before the range test, which would refuse their codes, and before the token
  // check, so no token is read here for them.
  if (code == vesk::binder::kPingTransaction) return STATUS_OK;
  if (code == vesk::binder::kDumpTransaction) return vesk::binder::ServeDump(this, in, out);
  if (code < FIRST_CALL_TRANSACTION || code > LAST_CALL_TRANSACTION) {
    return STATUS_UNKNOWN_TRANSACTION;
  }
  const AIBinder_Class* clazz = GetClass();
  // Reading the token also moves the position past it, so on_transact starts at the first
  // argument. A null class fails here, before it is dereferenced below.
  if (!vesk::binder::ReadInterfaceToken(in, clazz)) return STATUS_BAD_TYPE;
  return clazz->on_transact(this, code, in, out);
}

namespace vesk::binder {

// Compared in place, in one piece: every call carries the token, no string
// is built for it.
bool ReadInterfaceToken(const AParcel* in, const AIBinder_Class* clazz) {
  if (clazz == nullptr) return false;
  const std::string& descriptor = clazz->descriptor;
  int32_t length = 0;
  // Asks for the whole expected token at once. A descriptor of 3 characters needs 4 + 3 + 1 = 8
  // bytes; a parcel with fewer left gives null, and nothing beyond its end is looked at.
  const uint8_t* token = in->ReadInPlace(sizeof(length) + descriptor.size() + 1);
  if (token == nullptr) return false;
  std::memcpy(&length, token, sizeof(length));
  token += sizeof(length);
  // The length is compared first, since it indexes `token` next. A negative one becomes a huge
  // size_t and fails there: -1 never gets as far as token[-1].
  return static_cast<size_t>(length) == descriptor.size() && token[length] == 0 &&
         std::memcmp(token, descriptor.data(), descriptor.size()) == 0;
}

namespace {

// As AParcel_writeString writes it (length, bytes, NUL, padding), in one piece.
binder_status_t WriteInterfaceToken(AParcel* out, const AIBinder_Class* clazz) {
  const std::string& descriptor = clazz->descriptor;
  auto length = static_cast<int32_t>(descriptor.size());
  // WriteInPlace zeroes the padding, so the length, the bytes and the terminator are all that is
  // left to fill in.
  uint8_t* token = out->WriteInPlace(sizeof(length) + descriptor.size() + 1);
  if (token == nullptr) return STATUS_NO_MEMORY;
  std::memcpy(token, &length, sizeof(length));
  std::memcpy(token + sizeof(length), descriptor.data(), descriptor.size());
  token[sizeof(length) + descriptor.size()] = 0;
  return STATUS_OK;
}

}  // namespace

}  // namespace vesk::binder

AIBinder_Class* AIBinder_Class_define(const char* descriptor, AIBinder_Class_onCreate on_create,
                                      AIBinder_Class_onDestroy on_destroy,
                                      AIBinder_Class_onTransact on_transact) {
  // Transact calls on_transact without a test, so a class must have one; on_create and on_destroy
  // may be null and are tested where they are used.
  if (descriptor == nullptr || on_transact == nullptr) return nullptr;
  // Binders store this bare pointer and take no reference to the class, so it must stay valid as
  // long as a binder uses it.
  return new AIBinder_Class{descriptor, on_create, on_destroy, on_transact, {}};
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
  return clazz->descriptor.c_str();
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
  if (clazz == nullptr) return nullptr;
  // Without on_create, `args` itself becomes the user data, and on_destroy, if there is one,
  // receives that same pointer.
  void* user_data = clazz->on_create != nullptr ? clazz->on_create(args) : args;
  return new ABBinder(clazz, user_data);
}

bool AIBinder_isRemote(const AIBinder* binder) { return binder != nullptr && binder->IsRemote(); }
bool AIBinder_isAlive(const AIBinder* binder) { return binder != nullptr && binder->IsAlive(); }

binder_status_t AIBinder_ping(AIBinder* binder) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  return binder->Ping();
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
  if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
  return binder->LinkToDeath(recipient, cookie);
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
  if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
  return binder->UnlinkToDeath(recipient, cookie);
}

void AIBinder_incStrong(AIBinder* binder) {
  if (binder != nullptr) binder->IncStrong();
}
void AIBinder_decStrong(AIBinder* binder) {
  if (binder != nullptr) binder->DecStrong();
}
// A snapshot that other threads can outdate at once; -1 tells a null binder from a count of 0.
int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
  return binder == nullptr ? -1 : binder->StrongCount();
}

// A local binder accepts just the class it was made with, compared by pointer: a second class
// defined with the same descriptor does not match.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
  if (binder == nullptr || clazz == nullptr) return false;
  return binder->AssociateClass(clazz);
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
  return binder == nullptr ? nullptr : binder->GetClass();
}

void* AIBinder_getUserData(AIBinder* binder) {
  return binder == nullptr ? nullptr : binder->GetUserData();
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
  if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
  *in = nullptr;
  const AIBinder_Class* clazz = binder->GetClass();
  // The token is the class's descriptor, so a binder with no class associated yet cannot start a
  // request.
  if (clazz == nullptr) return STATUS_INVALID_OPERATION;
  // SpAIBinder takes over a reference without adding one, so this increment pays for the one the
  // parcel keeps on its target.
  binder->IncStrong();
  vesk::binder::ParcelPtr parcel(vesk::binder::NewParcel(ndk::SpAIBinder(binder)));
  binder_status_t status = vesk::binder::WriteInterfaceToken(parcel.get(), clazz);
  if (status != STATUS_OK) return status;
  *in = parcel.release();
  return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
  if (in == nullptr) return STATUS_UNEXPECTED_NULL;
  // The request is consumed from here on: whichever return follows, the caller's pointer is null
  // and ParcelPtr disposes of the parcel.
  vesk::binder::ParcelPtr request(*in);
  *in = nullptr;
  if (binder == nullptr || request == nullptr || out == nullptr) return STATUS_UNEXPECTED_NULL;
  // The token inside was written for the target's class, so a request prepared for another binder,
  // or a parcel without a target, is refused.
  if (request->target().get() != binder) return STATUS_BAD_VALUE;
  // Flags other than FLAG_ONEWAY are refused, not ignored: with FLAG_ONEWAY as 1, a value of 3
  // leaves 2 after the mask and fails.
  if ((flags & ~static_cast<binder_flags_t>(FLAG_ONEWAY)) != 0) return STATUS_BAD_VALUE;
  vesk::binder::ParcelPtr reply(vesk::binder::NewParcel());
  // Writing left the position at the end; Transact reads from the token at the start.
  request->SetPosition(0);
  binder_status_t status = binder->Transact(code, request.get(), reply.get(), flags);
  // On failure `*out` keeps its old value and the reply is freed here.
  if (status != STATUS_OK) return status;
  reply->SetPosition(0);
  *out = reply.release();
  return STATUS_OK;
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
  if (binder == nullptr) return nullptr;
  // The caller must hold a reference during this call; the handle's own weak reference keeps the
  // memory from then on.
  binder->IncWeak();
  return new AIBinder_Weak{binder};
}

void AIBinder_Weak_delete(AIBinder_Weak* weak) {
  if (weak == nullptr) return;
  weak->binder->DecWeak();
  delete weak;
}

// The returned pointer carries a new strong reference that the caller has to drop with
// AIBinder_decStrong. The weak handle stays usable whether or not this succeeds.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weak) {
  if (weak == nullptr || !weak->binder->TryIncStrong()) return nullptr;
  return weak->binder;
}
