// AIBinder: a reference-counted binder object, local (a class plus user data,
// served by the class's onTransact) or a proxy for an object in another process.
//
//   static AIBinder_Class* clazz =
//       AIBinder_Class_define("my.IFoo", OnCreate, OnDestroy, OnTransact);
//   AIBinder* binder = AIBinder_new(clazz, args);  // strong count 1
//   ...
//   AIBinder_decStrong(binder);                    // last one: OnDestroy(userData)
//
// All functions are thread-safe. Transactions on a local binder run its
// onTransact on the calling thread; on a proxy they go to the owning process.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
  FIRST_CALL_TRANSACTION = 0x00000001,
  LAST_CALL_TRANSACTION = 0x00ffffff,
};
enum {
  // The caller does not wait; the reply parcel stays empty.
  FLAG_ONEWAY = 0x01,
};

struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;
struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;
struct AIBinder_DeathRecipient;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

typedef void* (*AIBinder_Class_onCreate)(void* args);
typedef void (*AIBinder_Class_onDestroy)(void* userData);
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);
typedef void (*AIBinder_DeathRecipient_onBinderUnlinked)(void* cookie);
// Writes the object's state, as text, to `fd`; `args` are the dump tool's.
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);

// Classes live for the rest of the process. The descriptor is copied.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);
// The dump handler of the class's local binders; without one a dump writes
// nothing and succeeds.
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);

// A local binder; onCreate(args) gives its user data. Caller owns one strong ref.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);
bool AIBinder_isRemote(const AIBinder* binder);
// False once a proxy's connection has ended; a local binder is always alive.
bool AIBinder_isAlive(const AIBinder* binder);
// STATUS_OK when the object answers, STATUS_DEAD_OBJECT after death.
binder_status_t AIBinder_ping(AIBinder* binder);

// Death notifications, for proxies only. linkToDeath: STATUS_OK, or
// STATUS_INVALID_OPERATION on a local binder, STATUS_DEAD_OBJECT after death.
// unlinkToDeath: STATUS_OK (no delivery follows: before death, or after it
// while the link's notification has not started), STATUS_DEAD_OBJECT once the
// notification has started or run (it is not waited for: its handler may wait
// for a lock the caller holds; onUnlinked comes after it), STATUS_NAME_NOT_FOUND
// for a link that was never made. Each link fires at most once, with the
// cookie it was made with, posted to a binder pool thread (to a notifier
// thread in a process without a pool), never run by the thread that ended the
// connection or released a proxy; one recipient and cookie may be linked
// several times, and each link fires.
binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie);
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie);

// Asks the object to write its state to `fd` (the dump tool's transaction).
// A local binder runs its class's onDump on `fd` directly. For a proxy the
// owner runs onDump into a private in-memory file of at most 1 MiB and sends
// the bytes back, and this call writes them to `fd` (with a note when the
// output was cut); no descriptor crosses the connection. At most 32 args of
// at most 4096 bytes each (STATUS_BAD_VALUE otherwise). Blocks while `fd`
// does not take the bytes.
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

// Identity of the process that made the transaction being handled on this
// thread; this process's own outside of one.
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);

void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
// Strong count, for tests and debugging; -1 for null.
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

// Ties a proxy to a class once (its descriptor must match the remote object's);
// true for a local binder only with its own class.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// User data of a local binder; null for a proxy.
void* AIBinder_getUserData(AIBinder* binder);

// A parcel for a transaction on `binder`, with the interface token written.
// STATUS_INVALID_OPERATION when the binder has no class.
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Takes *in (set to null, also on failure); on success *out is the reply,
// owned by the caller. One-way calls on a proxy fail at once, without blocking,
// when too much data waits for the peer.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// A new strong reference, or null when the object is gone.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied);
// Called once per link after it is gone (died or unlinked), e.g. to free a cookie.
void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked);
// Frees it. Links made with it stay until death or unlink but call no
// onBinderDied any more (onUnlinked, if set, still runs when each goes).
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);

#ifdef __cplusplus
}
#endif
