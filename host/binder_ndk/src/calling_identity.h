// The identity of the caller of the transaction running on this thread.
//
//   ScopedCallingIdentity identity(peer_pid, peer_uid);   // around onTransact
//   ... AIBinder_getCallingPid() == peer_pid ...
//
// Thread-local: each thread sees only the calls it runs; scopes nest.
#pragma once

#include <sys/types.h>

namespace vesk::binder {

class ScopedCallingIdentity {
 public:
  ScopedCallingIdentity(pid_t pid, uid_t uid);
  ~ScopedCallingIdentity();
  ScopedCallingIdentity(const ScopedCallingIdentity&) = delete;
  ScopedCallingIdentity& operator=(const ScopedCallingIdentity&) = delete;

 private:
  pid_t saved_pid_;
  uid_t saved_uid_;
  bool saved_set_;
};

}  // namespace vesk::binder
