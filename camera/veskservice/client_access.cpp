// Who may use a handle, and when it is reclaimed: only the uid that opened
// it; a client's death link removes its handles, and the opener watch (or,
// without pidfds, a full table) reclaims those of an opener that exited.
#define LOG_TAG "veskservice"

#include <android/binder_ibinder.h>
#include <log/log.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "death_cookies.h"
#include "service.h"

namespace android::vesk::binder {
namespace {

// A pid that no longer names a process. Only "no such process" counts: a
// process we may not signal still exists. (A zombie still counts as there.)
bool ProcessGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

DeathCookies& DeathCookies::Get() {
  // Never destroyed: a notification may arrive while the process exits.
  static DeathCookies* cookies = new DeathCookies;
  return *cookies;
}

uint64_t DeathCookies::Add(DeathCookie cookie) {
  DeathCookies& self = Get();
  MutexLock lock(self.mutex_);
  const uint64_t key = ++self.last_key_;
  self.cookies_.emplace(key, std::move(cookie));
  return key;
}

std::optional<DeathCookie> DeathCookies::Find(uint64_t key) {
  DeathCookies& self = Get();
  MutexLock lock(self.mutex_);
  auto it = self.cookies_.find(key);
  if (it == self.cookies_.end()) return std::nullopt;
  return it->second;
}

void DeathCookies::Remove(uint64_t key) {
  DeathCookies& self = Get();
  MutexLock lock(self.mutex_);
  self.cookies_.erase(key);
}

void ClientEntry::Unlink() {
  if (linked) {
    AIBinder_unlinkToDeath(binder, death_recipient.get(), DeathCookies::AsCookie(death_cookie));
    linked = false;
  }
  if (death_cookie != 0) DeathCookies::Remove(death_cookie);
  death_cookie = 0;
}

ClientEntry* VESKService::FindClient(int32_t handle, std::optional<uid_t> caller) {
  auto it = clients_.find(handle);
  if (it == clients_.end()) return nullptr;
  // Handles follow a guessable sequence: another uid's handle is unknown.
  if (caller.has_value() && *caller != it->second.opener_uid) return nullptr;
  return &it->second;
}

void VESKService::ReclaimOrphans() {
  std::vector<int32_t> orphans;
  for (const auto& [handle, entry] : clients_) {
    if (OpenerGone(entry)) orphans.push_back(handle);
  }
  for (int32_t handle : orphans) Reclaim("Open", handle);
}

// Through its watch, which also tells a zombie or a reused pid apart.
bool VESKService::OpenerGone(const ClientEntry& entry) const {
  if (entry.opener_watch.has_value()) return opener_watch_.Exited(*entry.opener_watch);
  return ProcessGone(entry.opener_pid);
}

void VESKService::Reclaim(const char* by, int32_t handle) {
  const ClientEntry& entry = clients_.at(handle);
  ALOGI("%s reclaim handle %d mode %d: opener %d has exited", by, handle, entry.mode,
        static_cast<int>(entry.opener_pid));
  DisableInternal(handle);
  CloseInternal(handle);
}

void VESKService::WatchOpeners() {
  while (running_) {
    for (OpenerWatch::Id opener : opener_watch_.WaitForExits()) {
      if (running_) ReclaimExited(opener);
    }
  }
}

// Handles with a death link are left to its notification, which says that
// the client died; the limit reclaims them should it never come.
void VESKService::ReclaimExited(OpenerWatch::Id opener) {
  TimedLock<ServiceLock> lck(service_lock_, std::defer_lock);
  // A stuck sensor read may hold the lock: this thread waits on rather than
  // end the daemon as an operation would.
  while (!lck.TryLockFor(kLockTimeout)) {
    if (!running_) return;
  }
  std::vector<int32_t> orphans;
  for (const auto& [handle, entry] : clients_) {
    if (entry.opener_watch == opener && !entry.linked) orphans.push_back(handle);
  }
  for (int32_t handle : orphans) Reclaim("WatchOpeners", handle);
}

void VESKService::LinkToDeath(ClientEntry* entry) {
  entry->death_cookie = DeathCookies::Add(DeathCookie{entry->binder, ref<VESKService>()});
  entry->death_recipient =
      ndk::ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient_new(&VESKService::OnClientDied));
  // A link that could not be made (a binder of this process) fires nothing
  // and needs no unlink.
  entry->linked = AIBinder_linkToDeath(entry->binder, entry->death_recipient.get(),
                                       DeathCookies::AsCookie(entry->death_cookie)) == STATUS_OK;
}

void VESKService::OnClientDied(void* cookie) {
  ALOGI("Receive binder death callback");
  const uint64_t key = DeathCookies::FromCookie(cookie);
  std::optional<DeathCookie> found = DeathCookies::Find(key);
  if (!found.has_value()) return;  // the entry was closed meanwhile
  // Held until the lock below is released: the service may not go while its
  // lock is held.
  std::shared_ptr<VESKService> service = found->service.lock();
  if (service != nullptr) service->RemoveDeadClient(key);
}

void VESKService::RemoveDeadClient(uint64_t cookie) {
  OperationLock lck(*this);
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [&](const auto& client) { return client.second.death_cookie == cookie; });
  if (it == clients_.end()) return;
  const int32_t handle = it->first;
  ClientEntry& entry = it->second;
  ALOGI("client %d mode %d died; disable sensor and remove client handle", handle, entry.mode);
  AIBinder_unlinkToDeath(entry.binder, entry.death_recipient.get(), DeathCookies::AsCookie(cookie));
  entry.linked = false;
  DisableInternal(handle);
  CloseInternal(handle);
}

}  // namespace android::vesk::binder
