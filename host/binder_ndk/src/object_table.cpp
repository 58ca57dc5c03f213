/*
 * Keeps the two directions of a connection's binder traffic as maps: exports_ and export_ids_
 * mirror each other for local binders, and proxies_ holds weak pointers to the peer's. A local
 * binder enters through Export and leaves when Release has taken back its count; a received id
 * becomes a proxy in ReceiveProxy and leaves through ProxyGone. The mutex guards the maps, while
 * the root is looked up without it. After Clear, Export and ReceiveProxy hand out nothing.
 */
#include "object_table.h"

#include "remote_binder.h"
#include "wire_format.h"

namespace vesk::binder {

ObjectTable::ObjectTable() : next_id_(kRootObjectId + 1) {}

ObjectTable::~ObjectTable() {
  if (root_ != nullptr) root_->DecWeak();
}

void ObjectTable::ExportRoot(AIBinder* root) {
  MutexLock lock(mutex_);
  root->IncWeak();
  root_ = root;
  // SpAIBinder adopts a strong reference instead of adding one, so the entry's own is taken first.
  AIBinder_incStrong(root);
  exports_[kRootObjectId] = ExportEntry{ndk::SpAIBinder(root), 1, true};
  export_ids_[root] = kRootObjectId;
}

uint64_t ObjectTable::Export(AIBinder* local) {
  MutexLock lock(mutex_);
  if (cleared_) return 0;
  auto found = export_ids_.find(local);
  if (found != export_ids_.end()) {
    ++exports_[found->second].count;
    return found->second;
  }
  // Ids are not reused: a binder released in full and exported again gets a new one.
  uint64_t id = next_id_++;
  AIBinder_incStrong(local);
  exports_[id] = ExportEntry{ndk::SpAIBinder(local), 1, false};
  export_ids_[local] = id;
  return id;
}

ndk::SpAIBinder ObjectTable::FindExport(uint64_t id) const {
  if (id == kRootObjectId && root_ != nullptr) {
    // Strong again only while someone holds it: never brought back once gone.
    if (root_gone_.load(std::memory_order_acquire) || !root_->TryIncStrong()) return nullptr;
    return ndk::SpAIBinder(root_);
  }
  MutexLock lock(mutex_);
  auto found = exports_.find(id);
  return found == exports_.end() ? ndk::SpAIBinder() : found->second.binder;
}

bool ObjectTable::Release(uint64_t id, uint32_t count) {
  ndk::SpAIBinder dropped;  // released after the lock: it may run a destructor
  {
    MutexLock lock(mutex_);
    auto found = exports_.find(id);
    // Once cleared, a late release of a dropped id is no error.
    if (found == exports_.end()) return cleared_;
    ExportEntry& entry = found->second;
    if (entry.root) return true;
    // With 3 references sent, a release of 2 leaves 1; a release of 4 is refused and changes
    // nothing.
    if (count == 0 || count > entry.count) return false;
    entry.count -= count;
    if (entry.count != 0) return true;
    dropped = std::move(entry.binder);
    export_ids_.erase(dropped.get());
    exports_.erase(found);
  }
  return true;
}

ndk::SpAIBinder ObjectTable::ReceiveProxy(uint64_t id, const std::shared_ptr<Session>& session) {
  MutexLock lock(mutex_);
  if (cleared_) return ndk::SpAIBinder();
  auto found = proxies_.find(id);
  if (found != proxies_.end()) {
    RemoteBinder* proxy = found->second;
    if (proxy->TryIncStrong()) {
      ++proxy->received;
      return ndk::SpAIBinder(proxy);
    }
    // Going away: it releases its own references; a new proxy takes the id.
    proxy->DecWeak();
    proxies_.erase(found);
  }
  auto* proxy = new RemoteBinder(session, id);
  proxy->received = 1;
  // The map's weak reference keeps the memory readable for a later TryIncStrong, even after the
  // last strong reference has gone.
  proxy->IncWeak();
  proxies_[id] = proxy;
  return ndk::SpAIBinder(proxy);
}

ndk::SpAIBinder ObjectTable::FindProxy(uint64_t id) {
  MutexLock lock(mutex_);
  auto found = proxies_.find(id);
  if (found == proxies_.end() || !found->second->TryIncStrong()) return ndk::SpAIBinder();
  return ndk::SpAIBinder(found->second);
}

uint32_t ObjectTable::ProxyGone(RemoteBinder* proxy) {
  MutexLock lock(mutex_);
  auto found = proxies_.find(proxy->id());
  // ReceiveProxy may have put a new proxy under this id already, and dropped the old one's weak
  // reference; that entry must stay.
  if (found != proxies_.end() && found->second == proxy) {
    proxies_.erase(found);
    proxy->DecWeak();  // the table's; the caller still holds one
  }
  uint32_t received = proxy->received;
  proxy->received = 0;
  return received;
}

bool ObjectTable::Empty() const {
  MutexLock lock(mutex_);
  for (const auto& [id, entry] : exports_) {
    if (!entry.root) return false;
  }
  return proxies_.empty();
}

ObjectTable::Drained ObjectTable::Clear() {
  Drained drained;
  MutexLock lock(mutex_);
  cleared_ = true;
  root_gone_.store(true, std::memory_order_release);
  for (auto& [id, entry] : exports_) drained.exports.push_back(std::move(entry.binder));
  exports_.clear();
  export_ids_.clear();
  for (auto& [id, proxy] : proxies_) {
    // Strong references leave in `drained`, so that the caller drops them, and runs any
    // destructor, without the mutex.
    if (proxy->TryIncStrong()) drained.proxies.emplace_back(proxy);
    proxy->DecWeak();
  }
  proxies_.clear();
  return drained;
}

}  // namespace vesk::binder
