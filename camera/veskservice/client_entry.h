// One open client handle, as the client table holds it.
#pragma once

#include <aidl/android/vesk/IEventCallback.h>
#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "annotated_mutex.h"
#include "opener_watch.h"

namespace android::vesk::binder {

// One open client handle. Lives in `clients_`, which never moves it: its
// delivery thread holds a pointer to it. Fields are written under
// `service_lock_`; the delivery thread reads `mode`, `period`, `callback`,
// `state`, `notify_cv` and `notify_mutex` without it, which is safe because
// only Disable() changes them while the thread runs, and it joins the thread
// first. (The analysis cannot name `service_lock_` from here; the service's
// functions that use entries require it.)
struct ClientEntry {
  ClientEntry(int32_t client_mode, uid_t uid, pid_t pid)
      : mode(client_mode), opener_uid(uid), opener_pid(pid) {}
  // Undoes a death link that still exists while `callback` still holds the
  // binder, then stops the delivery thread.
  ~ClientEntry() {
    Unlink();
    Disable();
  }
  ClientEntry(const ClientEntry&) = delete;
  ClientEntry& operator=(const ClientEntry&) = delete;

  // Stops the entry locally: clears `state`, wakes and joins the delivery
  // thread and frees its wait objects. Never touches the work queues.
  void Disable() EXCLUDES(notify_mutex);
  // Undoes the death link if it is still linked and forgets its cookie.
  void Unlink();

  int32_t mode;
  int32_t period = 0;
  std::shared_ptr<aidl::android::vesk::IEventCallback> callback;
  std::atomic<int32_t> state{0};  // 0 disabled, 1 enabled
  std::unique_ptr<std::thread> notify_thread;
  std::unique_ptr<std::condition_variable> notify_cv;
  // Guards no field: `state` is cleared under it so that a delivery thread
  // about to wait cannot miss the notify.
  std::unique_ptr<Mutex> notify_mutex;
  AIBinder* binder = nullptr;  // the callback's; kept alive by `callback`
  ndk::ScopedAIBinder_DeathRecipient death_recipient;
  uint64_t death_cookie = 0;  // key in DeathCookies of the link's cookie
  // Set while the death link exists: not after its death was handled, so
  // that nothing unlinks it twice.
  bool linked = false;
  // The process that opened the handle: only its uid may use the handle, and
  // the handle is reclaimed once that process is gone.
  uid_t opener_uid;
  pid_t opener_pid;
  // Events handed to the client, by its callback or PollOnce; for the dump.
  std::atomic<uint64_t> events_delivered{0};
  // Its watch; none where pidfds are unavailable.
  std::optional<OpenerWatch::Id> opener_watch;
};

}  // namespace android::vesk::binder
