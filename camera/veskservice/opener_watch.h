// The processes that opened client handles, each watched through a pidfd:
// the service hears at once when one exits, whether or not its parent has
// reaped it, and a later process that gets the same pid is never taken for it.
//
//   OpenerWatch watch;
//   std::optional<OpenerWatch::Id> id = watch.Add(pid);  // per handle; none: no pidfd
//   // on the one watching thread:
//   for (OpenerWatch::Id exited : watch.WaitForExits()) { ... }  // returns at once after Stop
//   watch.Release(*id);                                  // per handle, once it is closed
//   watch.Stop();                                        // teardown
//
// One pidfd per opener, shared by its handles and closed with the last of
// them. Every operation is thread-safe; WaitForExits is for one thread.
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "annotated_mutex.h"

namespace android::vesk::binder {

class OpenerWatch {
 public:
  using Id = uint64_t;

  OpenerWatch();
  OpenerWatch(const OpenerWatch&) = delete;
  OpenerWatch& operator=(const OpenerWatch&) = delete;

  // False when the watch could not be set up or pidfds are unavailable
  // (logged once, here): Add then always gives none.
  bool ok() const { return epoll_.ok() && wake_.ok(); }
  // The watch of the running process `pid`, made on its first handle; none
  // where pidfds are not available or the process is gone already. Writes
  // no log line.
  std::optional<Id> Add(pid_t pid) EXCLUDES(mutex_);
  // One handle of the opener fewer.
  void Release(Id id) EXCLUDES(mutex_);
  // Whether the opener has exited (false for an id that is not held).
  bool Exited(Id id) const EXCLUDES(mutex_);
  // Blocks until openers exit or Stop is called; each exit is reported once.
  std::vector<Id> WaitForExits();
  // Ends the current and every later WaitForExits at once.
  void Stop();

 private:
  struct Opener {
    pid_t pid;
    android::base::unique_fd pidfd;
    int handles;
  };

  android::base::unique_fd epoll_;
  android::base::unique_fd wake_;  // readable once stopped
  // A leaf: held only to look up or change the table, never while waiting.
  mutable Mutex mutex_;
  Id last_id_ GUARDED_BY(mutex_) = 0;  // ids are never reused
  std::unordered_map<Id, Opener> openers_ GUARDED_BY(mutex_);
};

}  // namespace android::vesk::binder
