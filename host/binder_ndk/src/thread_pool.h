// Process: the binder thread pool and what it watches. One epoll set holds
// every connection, every listening socket, a task descriptor, a tick (once a
// second, only while listeners wait for a place or error lines wait to be
// counted: an idle process has no wake-up) and a rescue timer for long calls; pool threads wait on it and serve what becomes ready on the thread
// that saw it. Connections and listeners are watched one-shot: an event
// disarms the watch until its owner arms it again, so one thread at a time
// handles a descriptor and nothing is reported again while it is handled.
//
//   Process::Get().AddListener(std::move(listening_fd), service_binder);
//   Process::Get().StartThreadPool();   // ABinderProcess_startThreadPool
//   Process::Get().JoinThreadPool();    // the caller serves too
//
// Pool threads live until the process ends, as binder's do: the pool has no
// stop operation, and its threads are never joined. A child forked after
// binder use starts empty (a pthread_atfork handler): it closes its copies of
// the parent's descriptors, its copies of the parent's proxies are dead, and
// it connects afresh and starts its own pool. The pool grows on demand,
// one thread whenever all are busy, up to the maximum count. Thread-safe.
#pragma once

#include <android-base/unique_fd.h>
#include <android/binder_auto_utils.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acceptor.h"
#include "annotated_mutex.h"

namespace vesk::binder {

class DeathLink;
class Session;

class Process {
 public:
  // Never destroyed, so that pool threads may run through exit.
  static Process& Get();
  static bool InPoolThread();

  uint64_t NewKey() EXCLUDES(mutex_);
  // Watches a new connection one-shot for `events` (EPOLLIN, EPOLLOUT...).
  void AddSession(const std::shared_ptr<Session>& session, uint32_t events) EXCLUDES(mutex_);
  // Arms a connection's one-shot watch again; `add`: after UnwatchSession.
  // False if the connection could not be watched again.
  bool ArmSession(int fd, uint64_t key, uint32_t events, bool add);
  // Takes a connection out of the watch while nothing of it is wanted: a
  // watched socket, even unarmed, costs each of its peer's sends a wake-up
  // call into the watch.
  void UnwatchSession(int fd);
  void RemoveSession(uint64_t key, int fd) EXCLUDES(mutex_);
  // Accepts connections on `fd` for `root` (acceptor.h); false if it cannot
  // be watched.
  bool AddListener(android::base::unique_fd fd, const ndk::SpAIBinder& root) EXCLUDES(mutex_);
  // Runs `task` on a pool thread (when the pool runs).
  void Post(std::function<void()> task) EXCLUDES(mutex_);
  // Delivers the links' notices on a pool thread, or, while no pool runs,
  // on the notifier thread: never on the caller's.
  void PostDeathNotices(std::vector<std::shared_ptr<DeathLink>> notices) EXCLUDES(mutex_);
  // A pool thread is about to run a call: grow the pool if none is idle.
  void NoteBusy() EXCLUDES(mutex_);
  // Some pool thread waits for events (others are served without delay).
  bool HasIdleThread() const { return idle_ > 0; }
  // Runs `grow` again after closing the connection whose peer holds the most
  // memory for peers and has made no progress on it (one line says so), the
  // process's limit for peers having been reached; `asker` is never chosen.
  // False when no connection is stalled, or `grow` fails still.
  bool ReclaimPeerMemory(const Session* asker, const std::function<bool()>& grow) EXCLUDES(mutex_);
  // Something needs the tick: it runs until nothing does.
  void WantTick() EXCLUDES(mutex_);
  // `session` has a serving thread that stays on: its calls are checked by a
  // rescue timer, every Session::kStayRescue, until it says it has none.
  void WatchLongCalls(const std::shared_ptr<Session>& session) EXCLUDES(mutex_);

  void StartThreadPool() EXCLUDES(mutex_);
  bool SetMaxThreadCount(uint32_t count) EXCLUDES(mutex_);
  bool started() const;
  void JoinThreadPool() EXCLUDES(mutex_);

 private:
  Process();
  // Held from before a fork to after it: not for the analysis.
  static void BeforeFork() NO_THREAD_SAFETY_ANALYSIS;
  static void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS;
  static void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS;
  void SpawnLocked() REQUIRES(mutex_);
  void Loop();
  void HandleEvent(uint64_t key, uint32_t events) EXCLUDES(mutex_);
  void RunTask() EXCLUDES(mutex_);
  void NotifierLoop() EXCLUDES(mutex_);
  void Tick() EXCLUDES(mutex_);
  void RescueLongCalls() EXCLUDES(mutex_);
  void SetRescueTimerLocked(bool on) REQUIRES(mutex_);
  void SetTickLocked(bool on) REQUIRES(mutex_);

  android::base::unique_fd epoll_;
  android::base::unique_fd task_fd_;  // eventfd, readable while tasks wait
  android::base::unique_fd tick_fd_;  // timerfd, once a second
  android::base::unique_fd rescue_fd_;  // timerfd, while sessions stay on
  Acceptor acceptor_;                   // the listeners, watched in epoll_

  mutable Mutex mutex_;
  std::atomic<bool> started_{false};  // written under mutex_, read on every call without it
  uint32_t max_threads_ GUARDED_BY(mutex_) = 15;
  std::atomic<uint32_t> idle_{0};  // threads in epoll_wait; counted without mutex_
  uint64_t next_key_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<Session>> staying_sessions_ GUARDED_BY(mutex_);
  bool rescue_timer_on_ GUARDED_BY(mutex_) = false;
  bool tick_on_ GUARDED_BY(mutex_) = false;
  // Asked for since the tick last ran: it runs once more.
  bool tick_wanted_ GUARDED_BY(mutex_) = false;
  std::mutex reclaim_mutex_;  // one reclaim at a time, so that one is closed per need
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  // Death notices of a process without a pool; the thread starts with the
  // first and lives as the pool's threads do.
  std::deque<std::function<void()>> notices_ GUARDED_BY(mutex_);
  std::condition_variable notices_posted_;
  std::thread notifier_ GUARDED_BY(mutex_);
};

}  // namespace vesk::binder
