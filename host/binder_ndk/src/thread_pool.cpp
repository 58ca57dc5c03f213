/*
 * Serves binder connections, listeners, posted tasks and timers from one epoll set shared by a
 * pool of threads. Each thread takes one event in Loop, and HandleEvent routes it by its 64-bit
 * key to a task, a timer, a session or the acceptor. Except for the task descriptor, the watches
 * set here are one-shot, so a handler has to arm its descriptor again before it is reported anew.
 * The mutex guards the maps, queues and timer flags, and is released before sessions, tasks or
 * notices run, since these may call back into the process object.
 */
#include "thread_pool.h"

#define LOG_TAG "binder_ndk"

#include <log/log.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "error_lines.h"
#include "registry.h"
#include "remote_binder.h"
#include "session.h"
#include "watch_event.h"

namespace vesk::binder {
namespace {

// Keys that NewKey does not reach: its counter starts at 1 and climbs, while these sit at 0 and at
// the two highest 64-bit values.
constexpr uint64_t kTaskKey = 0;
constexpr uint64_t kTickKey = ~uint64_t{0};
constexpr uint64_t kRescueKey = ~uint64_t{0} - 1;
thread_local bool t_in_pool = false;
// Set once, and anew in a forked child; never destroyed.
Process* g_process = nullptr;
// A forked child's copies of its parent's state, kept, never used.
std::vector<Process*> g_parents;

// Takes a timer's expirations, so that it is quiet until it expires again.
void DrainTimer(int fd) {
  // The timers are non-blocking, so a read with nothing expired fails with EAGAIN and ends the
  // loop; only an interrupted read is repeated.
  uint64_t expirations;
  while (read(fd, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
  }
}

}  // namespace

Process& Process::Get() {
  // A static's guard rather than call_once: it is read on every call.
  static const bool made = [] {
    g_process = new Process;
    // Registered once: a forked child inherits the registration.
    pthread_atfork(&Process::BeforeFork, &Process::AfterForkInParent, &Process::AfterForkInChild);
    return true;
  }();
  static_cast<void>(made);
  return *g_process;
}

// Takes the acceptor's side first, then mutex_, and the parent releases them in reverse. Holding
// mutex_ across the fork means the child's copy of the session map is not caught halfway through a
// change.
void Process::BeforeFork() {
  g_process->acceptor_.BeforeFork();
  g_process->mutex_.lock();
}

void Process::AfterForkInParent() {
  g_process->mutex_.unlock();
  g_process->acceptor_.AfterForkInParent();
}

void Process::AfterForkInChild() {
  // Only this thread exists now. The parent's state stays behind, left as it
  // is (its other locks may be held by threads that are not here), and the
  // child starts empty: a new binder process of its own.
  Process* parent = g_process;
  g_parents.push_back(parent);
  // This thread still owns the parent's mutex_ from BeforeFork, so the map can be walked without
  // locking. That mutex is not released in the child.
  for (const auto& [key, session] : parent->sessions_) session->AbandonInChild();
  parent->acceptor_.AbandonInChild();
  parent->epoll_.reset();
  parent->task_fd_.reset();
  parent->tick_fd_.reset();
  parent->rescue_fd_.reset();
  Registry::Get().AbandonInChild();
  // The fork may have come from a pool thread; left true, the flag would make started() report a
  // running pool in a child that has none.
  t_in_pool = false;
  g_process = new Process;
}

bool Process::InPoolThread() { return t_in_pool; }

Process::Process()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)),
      task_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      tick_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      rescue_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      acceptor_(epoll_.get()) {
  // The task descriptor is level-triggered, unlike the timers: it keeps being reported while its
  // counter is above zero, so several threads can take tasks at once.
  struct epoll_event task {};
  task.events = EPOLLIN;
  task.data.u64 = kTaskKey;
  struct epoll_event tick = OneShotInput(kTickKey);
  struct epoll_event rescue = OneShotInput(kRescueKey);
  if (!epoll_.ok() || !task_fd_.ok() || !tick_fd_.ok() || !rescue_fd_.ok() ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, task_fd_.get(), &task) != 0 ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, tick_fd_.get(), &tick) != 0 ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, rescue_fd_.get(), &rescue) != 0) {
    ALOGE("Cannot set up the binder thread pool: %s", std::strerror(errno));
  }
}

uint64_t Process::NewKey() {
  MutexLock lock(mutex_);
  return next_key_++;
}

void Process::AddSession(const std::shared_ptr<Session>& session, uint32_t events) {
  {
    MutexLock lock(mutex_);
    // Entered in the map before the descriptor is watched, because an event can reach another
    // thread at once and HandleEvent finds the session only through this map.
    sessions_[session->key()] = session;
  }
  struct epoll_event event {};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = session->key();
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, session->fd(), &event);
}

bool Process::ArmSession(int fd, uint64_t key, uint32_t events, bool add) {
  struct epoll_event event {};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = key;
  int op = add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(epoll_.get(), op, fd, &event) == 0) return true;
  // Whatever the watch holds of it, the socket ends up armed.
  int other = add ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  // Tries the opposite operation only when the first failed for a mismatch: adding a descriptor
  // already watched gives EEXIST and is retried as a modification, modifying an unwatched one
  // gives ENOENT and is retried as an addition. Other errors return false.
  return (errno == (add ? EEXIST : ENOENT)) && epoll_ctl(epoll_.get(), other, fd, &event) == 0;
}

void Process::UnwatchSession(int fd) { epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void Process::RemoveSession(uint64_t key, int fd) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<Session> session;  // dropped after the lock
  {
    MutexLock lock(mutex_);
    auto found = sessions_.find(key);
    if (found != sessions_.end()) {
      session = std::move(found->second);
      sessions_.erase(found);
    }
  }
  acceptor_.ConnectionClosed(key);
}

bool Process::AddListener(android::base::unique_fd fd, const ndk::SpAIBinder& root) {
  return acceptor_.AddListener(NewKey(), std::move(fd), root);
}

void Process::Post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  eventfd_write(task_fd_.get(), 1);
}

// Queues one closure for the whole batch, so its links are delivered in order on one thread.
// Without a pool, the notifier thread is created on first use; it checks the queue before waiting,
// so a notification sent before it exists is not lost.
void Process::PostDeathNotices(std::vector<std::shared_ptr<DeathLink>> notices) {
  auto deliver = [notices = std::move(notices)] {
    for (const std::shared_ptr<DeathLink>& link : notices) link->Deliver();
  };
  if (started()) {
    Post(std::move(deliver));
    return;
  }
  MutexLock lock(mutex_);
  notices_.push_back(std::move(deliver));
  notices_posted_.notify_one();
  if (!notifier_.joinable()) notifier_ = std::thread([this] { NotifierLoop(); });
}

void Process::NotifierLoop() {
  UniqueLock lock(mutex_);
  for (;;) {
    while (notices_.empty()) notices_posted_.wait(lock.native());
    std::function<void()> deliver = std::move(notices_.front());
    notices_.pop_front();
    // Unlocked during delivery, so that a notice may itself post work or more notices.
    lock.unlock();
    deliver();
    lock.lock();
  }
}

void Process::NoteBusy() {
  if (idle_ > 0) return;  // the common case, without the process-wide lock
  MutexLock lock(mutex_);
  // Checked again under the lock, since a thread may have become idle meanwhile. The limit counts
  // spawned threads only: with the default of 15, a caller inside JoinThreadPool is one more.
  if (started_ && idle_ == 0 && threads_.size() < max_threads_) SpawnLocked();
}

void Process::WatchLongCalls(const std::shared_ptr<Session>& session) {
  MutexLock lock(mutex_);
  staying_sessions_.push_back(session);
  SetRescueTimerLocked(true);
}

void Process::SetRescueTimerLocked(bool on) {
  // Setting a running timer again would restart its period, and frequent calls could keep putting
  // off its expiry.
  if (rescue_timer_on_ == on) return;
  rescue_timer_on_ = on;
  struct itimerspec period {};
  if (on) {
    // The whole period goes into the nanosecond field, which timerfd accepts only below one
    // second, so kStayRescue must stay under that. When turning off, the zeroed value disarms the
    // timer.
    period.it_interval.tv_nsec = std::chrono::nanoseconds(Session::kStayRescue).count();
    period.it_value = period.it_interval;
  }
  timerfd_settime(rescue_fd_.get(), 0, &period, nullptr);
}

void Process::WantTick() {
  MutexLock lock(mutex_);
  tick_wanted_ = true;
  SetTickLocked(true);
}

void Process::SetTickLocked(bool on) {
  if (tick_on_ == on) return;
  tick_on_ = on;
  struct itimerspec period {};
  if (on) {
    period.it_interval.tv_sec = 1;
    period.it_value.tv_sec = 1;
  }
  timerfd_settime(tick_fd_.get(), 0, &period, nullptr);
}

// Runs `grow` up to twice with reclaim_mutex_ held, so `grow` must not call back into this method.
// Sessions are copied out first and questioned without mutex_. One reporting zero stalled bytes is
// not chosen, and on a tie the first one met stays.
bool Process::ReclaimPeerMemory(const Session* asker, const std::function<bool()>& grow) {
  std::lock_guard<std::mutex> reclaiming(reclaim_mutex_);
  if (grow()) return true;  // another reclaim came first
  std::vector<std::shared_ptr<Session>> sessions;
  {
    MutexLock lock(mutex_);
    for (const auto& [key, session] : sessions_) {
      if (session.get() != asker) sessions.push_back(session);
    }
  }
  Session::Clock::time_point now = Session::Clock::now();
  std::shared_ptr<Session> largest;
  size_t most = 0;
  for (const std::shared_ptr<Session>& session : sessions) {
    size_t held = session->StalledBytes(now);
    if (held > most) {
      most = held;
      largest = session;
    }
  }
  if (largest == nullptr) return false;
  std::string reason = "peer holds the most memory of all peers (" + std::to_string(most >> 20) +
                       " MiB) without progress, and the process's limit is reached";
  largest->Close(reason.c_str());
  return grow();
}

void Process::RescueLongCalls() {
  DrainTimer(rescue_fd_.get());
  std::vector<std::weak_ptr<Session>> checked;
  {
    MutexLock lock(mutex_);
    // The list is emptied under the lock and the sessions are checked outside it; expired ones,
    // and those whose check returns false, drop out.
    checked.swap(staying_sessions_);
  }
  Session::Clock::time_point now = Session::Clock::now();
  std::vector<std::weak_ptr<Session>> still;
  for (const std::weak_ptr<Session>& weak : checked) {
    std::shared_ptr<Session> session = weak.lock();
    if (session && session->RescueLongCall(now)) still.push_back(weak);
  }
  MutexLock lock(mutex_);
  // Sessions that came meanwhile were added to the emptied list.
  staying_sessions_.insert(staying_sessions_.end(), still.begin(), still.end());
  SetRescueTimerLocked(!staying_sessions_.empty());
  struct epoll_event rescue = OneShotInput(kRescueKey);
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, rescue_fd_.get(), &rescue);
}

void Process::SpawnLocked() {
  threads_.emplace_back([this] {
    t_in_pool = true;
    Loop();
  });
}

void Process::StartThreadPool() {
  MutexLock lock(mutex_);
  // Does nothing after JoinThreadPool has set the flag; the pool then grows through NoteBusy
  // alone.
  if (started_) return;
  started_ = true;
  if (max_threads_ > 0) SpawnLocked();
}

bool Process::SetMaxThreadCount(uint32_t count) {
  MutexLock lock(mutex_);
  if (started_) return false;
  max_threads_ = count;
  return true;
}

bool Process::started() const { return started_ || t_in_pool; }

void Process::JoinThreadPool() {
  {
    MutexLock lock(mutex_);
    started_ = true;
  }
  t_in_pool = true;
  Loop();
}

void Process::Loop() {
  for (;;) {
    ++idle_;
    struct epoll_event event {};
    // Takes one event at a time, so that a thread busy with a long call does not hold back other
    // ready descriptors.
    int n = epoll_wait(epoll_.get(), &event, 1, -1);
    --idle_;
    if (n == 1) HandleEvent(event.data.u64, event.events);
    if (n < 0 && errno != EINTR) {
      ALOGE("Binder thread pool stops: epoll_wait: %s", std::strerror(errno));
      return;
    }
  }
}

void Process::HandleEvent(uint64_t key, uint32_t events) {
  if (key == kTaskKey) {
    RunTask();
    return;
  }
  if (key == kTickKey) {
    Tick();
    return;
  }
  if (key == kRescueKey) {
    RescueLongCalls();
    return;
  }
  // The copied pointer keeps the session alive while it handles the event, even if another thread
  // removes it. An event whose key is neither a session nor a listener any more is dropped.
  std::shared_ptr<Session> session;
  {
    MutexLock lock(mutex_);
    auto found = sessions_.find(key);
    if (found != sessions_.end()) session = found->second;
  }
  if (session) {
    session->OnEvents(events);
  } else if (acceptor_.IsListener(key)) {
    acceptor_.Accept(key);
  }
}

void Process::Tick() {
  DrainTimer(tick_fd_.get());
  bool counting = FlushConnectionErrors();
  bool accepting = acceptor_.OnTick();
  MutexLock lock(mutex_);
  // tick_wanted_ covers a WantTick that arrives after the two checks above but before this lock:
  // both may have returned false, yet the timer stays on for another round.
  SetTickLocked(counting || accepting || tick_wanted_);
  tick_wanted_ = false;
  struct epoll_event tick = OneShotInput(kTickKey);
  // Armed last, so one thread at a time runs Tick; an expiry that came meanwhile is reported on
  // arming.
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, tick_fd_.get(), &tick);
}

void Process::RunTask() {
  std::function<void()> task;
  {
    MutexLock lock(mutex_);
    // Post writes the descriptor after releasing the lock, so another thread may already have
    // taken its task and drained the counter. The late write then wakes a thread to an empty
    // queue, which just drains it again.
    if (tasks_.empty()) {
      eventfd_t drained;
      eventfd_read(task_fd_.get(), &drained);
      return;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
    if (tasks_.empty()) {
      eventfd_t drained;
      eventfd_read(task_fd_.get(), &drained);
    } else {
      // Signals again to wake another waiting thread for the rest. Two posts leave the counter at
      // 2; the first taker raises it to 3, and the second, emptying the queue, reads it back to 0.
      eventfd_write(task_fd_.get(), 1);
    }
  }
  task();
}

}  // namespace vesk::binder
