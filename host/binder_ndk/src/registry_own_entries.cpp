#include "registry_own_entries.h"

#define LOG_TAG "binder_ndk"

#include <log/log.h>
#include <unistd.h>
#include <vesk_binder/registry_exit.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vesk::binder {
namespace {

// A socket path fits sockaddr_un's 108 bytes; its lock file adds ".lock".
constexpr size_t kPathSize = 128;
// A daemon registers a name or two; a test process may register dozens.
constexpr size_t kMaxEntries = 64;

struct OwnEntry {
  // The process whose entry it is; 0 while it is being written or once it is
  // forgotten. A forked child shares the parent's copy but not its pid.
  std::atomic<pid_t> owner{0};
  // Initialised, so that the array is constant-initialised: a registration
  // from another unit's initialiser may run before this unit's would.
  char paths[3][kPathSize] = {};  // socket, staging socket, lock file
};

// Constant-initialised: usable from the first instruction, by any handler.
OwnEntry g_entries[kMaxEntries];
// Slots handed out; a slot is never reused, so a handler never reads one
// that is being rewritten.
std::atomic<size_t> g_used{0};

}  // namespace

OwnEntries::Id OwnEntries::Note(const std::string& socket, const std::string& staging,
                                const std::string& lock) {
  const std::string* paths[] = {&socket, &staging, &lock};
  for (const std::string* path : paths) {
    if (path->size() >= kPathSize) return kNone;  // longer than any socket path
  }
  const size_t slot = g_used.fetch_add(1);
  if (slot >= kMaxEntries) {
    ALOGW("Cannot note %s for removal at a signal: %zu names noted already", socket.c_str(),
          kMaxEntries);
    return kNone;
  }
  OwnEntry& entry = g_entries[slot];
  for (size_t i = 0; i < 3; ++i) {
    std::memcpy(entry.paths[i], paths[i]->c_str(), paths[i]->size() + 1);
  }
  entry.owner.store(getpid(), std::memory_order_release);
  return slot;
}

void OwnEntries::Forget(Id id) {
  if (id < kMaxEntries) g_entries[id].owner.store(0, std::memory_order_release);
}

void RemoveOwnRegistryEntries() {
  const int saved_errno = errno;
  const pid_t self = getpid();
  const size_t used = std::min(g_used.load(std::memory_order_acquire), kMaxEntries);
  for (size_t slot = 0; slot < used; ++slot) {
    OwnEntry& entry = g_entries[slot];
    if (entry.owner.load(std::memory_order_acquire) != self) continue;
    // The socket first: once it is gone no client connects or finds the
    // entry stale. The lock file last: until then the name stays this
    // process's, and nobody else's entry can be at these paths.
    for (const char* path : entry.paths) unlink(path);
  }
  errno = saved_errno;
}

}  // namespace vesk::binder
