/*
 * Keeps the caller's pid and uid in thread-local variables, which a scope object replaces on entry
 * and puts back on exit; the two getters read them, or the process's own ids outside such a scope.
 */
#include "calling_identity.h"

#include <android/binder_ibinder.h>
#include <unistd.h>

namespace vesk::binder {
namespace {

thread_local bool t_set = false;
thread_local pid_t t_pid = 0;
thread_local uid_t t_uid = 0;

}  // namespace

ScopedCallingIdentity::ScopedCallingIdentity(pid_t pid, uid_t uid)
    : saved_pid_(t_pid), saved_uid_(t_uid), saved_set_(t_set) {
  t_set = true;
  t_pid = pid;
  t_uid = uid;
}

ScopedCallingIdentity::~ScopedCallingIdentity() {
  t_set = saved_set_;
  t_pid = saved_pid_;
  t_uid = saved_uid_;
}

}  // namespace vesk::binder

uid_t AIBinder_getCallingUid() { return vesk::binder::t_set ? vesk::binder::t_uid : getuid(); }
pid_t AIBinder_getCallingPid() { return vesk::binder::t_set ? vesk::binder::t_pid : getpid(); }
