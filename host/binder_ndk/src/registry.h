// The service registry: names published as listening sockets in one directory.
//
//   Registry::Get().Add(binder, "veskservice");        // listen, pool accepts
//   ndk::SpAIBinder service = Registry::Get().Check("veskservice");
//
// The directory is $VESK_BINDER_DIR when set, else one private to the user:
// $XDG_RUNTIME_DIR/vesk-binder, /run/vesk-binder for root, or
// /tmp/vesk-binder-<uid>. Add creates it 0700 if missing; lookups never do.
// Set or default, it is refused (with what is wrong and what to do) unless it
// is a directory, not a symlink, owned by the user and writable by nobody
// else. A name is held through a lock file beside its socket (opened without
// following symlinks) that names the holder's pid, so a socket left by a dead
// process is replaced and one of a live process is not.
//
// Entries left by processes that are gone (a socket that refuses connections,
// a lock file nobody holds) are removed by the next lookup of their name and
// by the next registration of any name, as is the staging socket of a
// registrant killed before its name appeared; a live holder's entry, a slow
// one's too, stays. Thread-safe.
#pragma once

#include <android-base/unique_fd.h>
#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "annotated_mutex.h"

namespace vesk::binder {

class Session;

enum class DirectoryUse { kServe, kLookUp };

// The registry directory, created if missing when serving; empty (and `error`
// set to one line: the directory, what is wrong, what to do) if unusable.
std::string RegistryDirectory(DirectoryUse use, std::string* error);

class Registry {
 public:
  static Registry& Get();

  binder_exception_t Add(AIBinder* binder, const char* name) EXCLUDES(mutex_);
  // This process's own binder for the name, else a proxy over a connection
  // (one per name, reused while its peer has not hung up, whether or not the
  // pool has seen that yet); null when nothing live serves the name.
  ndk::SpAIBinder Check(const char* name) EXCLUDES(mutex_);
  // Blocks until the name is served, also while the directory is removed and
  // made again at its path; null at once when the directory is unusable.
  ndk::SpAIBinder Wait(const char* name) EXCLUDES(mutex_);
  // In a forked child, without a lock (only the forking thread is left): the
  // parent's names stay the parent's. The child's copies of the parent's
  // binders are left alone (never released), its copies of the lock files
  // closed. Unchecked: taking mutex_ could wait forever on a thread that held
  // it at the fork and no longer exists.
  void AbandonInChild() NO_THREAD_SAFETY_ANALYSIS;

 private:
  Registry() = default;
  // Under mutex_, holding the name's lock: serves `name` in `directory`.
  binder_exception_t Listen(AIBinder* binder, const std::string& name,
                            const std::string& directory, android::base::unique_fd name_lock)
      REQUIRES(mutex_);
  // Without mutex_: a service whose backlog is full (stopped, or slow to
  // accept) is waited for at most kConnectPatience, and no other lookup of
  // the process waits behind it. Null, with `*busy` set when that patience ran
  // out; a refused connection to a socket left by a process that is gone
  // removes that entry.
  ndk::SpAIBinder Connect(const std::string& directory, const std::string& name, bool* busy)
      EXCLUDES(mutex_);
  // Check's work; `*busy` as Connect sets it.
  ndk::SpAIBinder Look(const char* name, bool* busy) EXCLUDES(mutex_);

  Mutex mutex_;
  std::map<std::string, ndk::SpAIBinder> local_ GUARDED_BY(mutex_);
  std::map<std::string, std::weak_ptr<Session>> connected_ GUARDED_BY(mutex_);  // by socket path
  std::vector<android::base::unique_fd> name_locks_ GUARDED_BY(mutex_);  // held for the process
  std::string last_lookup_error_ GUARDED_BY(mutex_);
};

}  // namespace vesk::binder
