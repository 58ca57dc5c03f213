// The objects of one connection: the local binders this process has sent to
// the peer (exports, with the number of references sent and not yet released)
// and the proxies this process holds for the peer's objects.
//
//   uint64_t id = table.Export(local);                // once per reference sent
//   table.Release(id, count);                         // peer dropped `count` of them
//   ndk::SpAIBinder proxy = table.ReceiveProxy(id, session);   // one per id
//
// Counting references sent against references released makes a release that
// crosses a new reference on the wire harmless. Thread-safe; never call it
// while holding the session's own lock.
#pragma once

#include <android/binder_auto_utils.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "annotated_mutex.h"

namespace vesk::binder {

class RemoteBinder;
class Session;

class ObjectTable {
 public:
  ObjectTable();
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;
  ~ObjectTable();

  // The service binder a listening socket serves: exported for the whole
  // connection, whatever the peer releases. Before the table is shared.
  void ExportRoot(AIBinder* root) EXCLUDES(mutex_);
  // Counts one more reference sent; 0 once the table is cleared.
  uint64_t Export(AIBinder* local) EXCLUDES(mutex_);
  // The local object behind an id sent earlier; null when unknown.
  ndk::SpAIBinder FindExport(uint64_t id) const EXCLUDES(mutex_);
  // False when the peer releases more than it was sent (a protocol error).
  bool Release(uint64_t id, uint32_t count) EXCLUDES(mutex_);

  // The one proxy for the peer's object `id`, counting one reference received.
  // Null once the table is cleared.
  ndk::SpAIBinder ReceiveProxy(uint64_t id, const std::shared_ptr<Session>& session)
      EXCLUDES(mutex_);
  // The proxy for `id` if one lives, without counting a reference.
  ndk::SpAIBinder FindProxy(uint64_t id) EXCLUDES(mutex_);
  // The references `proxy` received, to release now that it has gone.
  uint32_t ProxyGone(RemoteBinder* proxy) EXCLUDES(mutex_);

  // No exports (the root aside) and no proxies.
  bool Empty() const EXCLUDES(mutex_);

  struct Drained {
    std::vector<ndk::SpAIBinder> exports;
    std::vector<ndk::SpAIBinder> proxies;  // those still alive
  };
  // Ends the table for good: the connection is gone.
  Drained Clear() EXCLUDES(mutex_);

 private:
  struct ExportEntry {
    ndk::SpAIBinder binder;
    uint64_t count;
    bool root;
  };

  // The root, found without the lock (every call names it): set once, with
  // a weak reference that keeps the object until the table goes.
  AIBinder* root_ = nullptr;
  std::atomic<bool> root_gone_{false};  // Clear dropped it

  mutable Mutex mutex_;
  bool cleared_ GUARDED_BY(mutex_) = false;
  uint64_t next_id_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, ExportEntry> exports_ GUARDED_BY(mutex_);
  std::unordered_map<AIBinder*, uint64_t> export_ids_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, RemoteBinder*> proxies_ GUARDED_BY(mutex_);  // weak refs
};

}  // namespace vesk::binder
