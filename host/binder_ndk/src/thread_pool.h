// Process: the binder thread pool and what it watches. One epoll set holds
// every connection, every listening socket and a task descriptor; pool
// threads wait on it and serve what becomes ready on the thread that saw it.
//
//   Process::Get().AddListener(std::move(listening_fd), service_binder);
//   Process::Get().StartThreadPool();   // ABinderProcess_startThreadPool
//   Process::Get().JoinThreadPool();    // the caller serves too
//
// Pool threads live until the process ends, as binder's do: the pool has no
// stop operation, and its threads are never joined. The pool grows on demand,
// one thread whenever all are busy, up to the maximum count. Thread-safe.
#pragma once

#include <android-base/unique_fd.h>
#include <android/binder_auto_utils.h>
#include <sys/epoll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vesk::binder {

class Session;

class Process {
 public:
  // Never destroyed, so that pool threads may run through exit.
  static Process& Get();
  static bool InPoolThread();

  uint64_t NewKey();
  // Watches a new connection for input, edge-triggered: an event means new
  // data, and the session keeps track of what it has not read yet.
  void AddSession(const std::shared_ptr<Session>& session);
  void RemoveSession(uint64_t key, int fd);
  // Adds or removes output readiness (while one-way data waits) to the watch.
  void WatchOutput(int fd, uint64_t key, bool output);
  // Accepts connections on `fd` for `root`; false if it cannot be watched.
  bool AddListener(android::base::unique_fd fd, const ndk::SpAIBinder& root);
  // Runs `task` on a pool thread (when the pool runs).
  void Post(std::function<void()> task);
  // A pool thread is about to run a call: grow the pool if none is idle.
  void NoteBusy();

  void StartThreadPool();
  bool SetMaxThreadCount(uint32_t count);
  bool started() const;
  void JoinThreadPool();

 private:
  struct Listener {
    android::base::unique_fd fd;
    ndk::SpAIBinder root;
  };

  Process();
  void SpawnLocked();
  void Loop();
  void HandleEvent(uint64_t key, uint32_t events);
  void Accept(uint64_t key);
  void RunTask();

  android::base::unique_fd epoll_;
  android::base::unique_fd task_fd_;  // eventfd, readable while tasks wait

  mutable std::mutex mutex_;
  bool started_ = false;                                             // guarded by mutex_
  uint32_t max_threads_ = 15;                                        // guarded by mutex_
  uint32_t idle_ = 0;                                                // guarded by mutex_
  uint64_t next_key_ = 1;                                            // guarded by mutex_
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions_;  // guarded by mutex_
  std::unordered_map<uint64_t, Listener> listeners_;                 // guarded by mutex_
  std::deque<std::function<void()>> tasks_;                          // guarded by mutex_
  std::vector<std::thread> threads_;                                 // guarded by mutex_
};

}  // namespace vesk::binder
