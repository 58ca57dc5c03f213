// Acceptor: the listening sockets of the services this process registered
// (registry.cpp makes them) and the connections accepted from them, up to
// kMaxConnections served at once. Listeners are watched one-shot in the
// pool's watch (thread_pool.h), which hands their events here.
//
//   acceptor.AddListener(key, std::move(listening_fd), service_binder);
//   acceptor.Accept(key);             // the listener is readable
//   acceptor.ConnectionClosed(key);   // a place under the cap is free
//
// Out of file descriptors, a new connection is accepted and closed at once
// (one rate-limited line); at the cap, new connections wait up to a tick for
// a place, then are refused so. Neither the listener spins nor clients hang.
// One thread at a time accepts from a listener, and every accept is made
// under the lock, so that the descriptor a refusal frees is the refusal's.
// Thread-safe.
#pragma once

#include <android-base/unique_fd.h>
#include <android/binder_auto_utils.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "annotated_mutex.h"

namespace vesk::binder {

// Connections accepted from listeners and open at once.
constexpr size_t kMaxConnections = 256;

class Acceptor {
 public:
  // `epoll`: the pool's watch, which outlives this.
  explicit Acceptor(int epoll);

  // Accepts connections on `fd` for `root`; false if it cannot be watched.
  bool AddListener(uint64_t key, android::base::unique_fd fd, const ndk::SpAIBinder& root)
      EXCLUDES(mutex_);
  bool IsListener(uint64_t key) const EXCLUDES(mutex_);
  // The listener `key` is readable: accepts a batch, then arms it again (or
  // leaves it for the tick, at the cap or out of descriptors).
  void Accept(uint64_t key) EXCLUDES(mutex_);
  // The connection `key` has closed; a place under the cap may be free again.
  void ConnectionClosed(uint64_t key) EXCLUDES(mutex_);
  // From the pool's tick: true while the tick is still needed here.
  bool OnTick() EXCLUDES(mutex_);
  // Held across a fork (before the pool's lock), so that the child finds the
  // listeners whole; in the child, AbandonInChild closes its copies of them.
  void BeforeFork() ACQUIRE(mutex_) { mutex_.lock(); }
  void AfterForkInParent() RELEASE(mutex_) { mutex_.unlock(); }
  void AbandonInChild() NO_THREAD_SAFETY_ANALYSIS;

 private:
  // Who has the listener: the watch (armed), one pool thread (accepting), or
  // nobody until the next tick or closed connection (paused).
  enum class ListenerState { kArmed, kAccepting, kPaused };
  struct Listener {
    android::base::unique_fd fd;
    ndk::SpAIBinder root;
    ListenerState state = ListenerState::kArmed;
  };
  enum class Step { kMore, kDone, kStop };

  // One accept of the batch.
  Step AcceptOne(uint64_t key, int fd, const ndk::SpAIBinder& root) EXCLUDES(mutex_);
  // Accepts one connection and closes it: the listener's backlog must not
  // fill with clients that would wait for good. False if it cannot.
  bool RefuseLocked(int listener, const char* reason) REQUIRES(mutex_);
  void ArmListenerLocked(uint64_t key) REQUIRES(mutex_);
  // The listener waits for the next tick (or for a connection to close).
  void PauseLocked(uint64_t key) REQUIRES(mutex_);
  // Arms the paused listeners; true if there were any.
  bool ArmPausedLocked() REQUIRES(mutex_);

  const int epoll_;
  mutable Mutex mutex_;
  std::unordered_map<uint64_t, Listener> listeners_ GUARDED_BY(mutex_);
  bool full_since_tick_ GUARDED_BY(mutex_) = false;           // at the cap for a whole tick
  std::unordered_set<uint64_t> accepted_ GUARDED_BY(mutex_);  // open connections from listeners
  // Held open so that, out of descriptors, one can be freed to refuse a
  // connection. Another thread of the process may take the freed one first:
  // then it is opened again at a tick.
  android::base::unique_fd reserve_fd_ GUARDED_BY(mutex_);
};

}  // namespace vesk::binder
