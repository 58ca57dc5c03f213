#include "thread_pool.h"

#define LOG_TAG "binder_ndk"

#include <log/log.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "session.h"

namespace vesk::binder {
namespace {

constexpr uint64_t kTaskKey = 0;
constexpr uint32_t kSessionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
thread_local bool t_in_pool = false;

}  // namespace

Process& Process::Get() {
  static Process* process = new Process;
  return *process;
}

bool Process::InPoolThread() { return t_in_pool; }

Process::Process()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), task_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  struct epoll_event event {};
  event.events = EPOLLIN;
  event.data.u64 = kTaskKey;
  if (!epoll_.ok() || !task_fd_.ok() ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, task_fd_.get(), &event) != 0) {
    ALOGE("Cannot set up the binder thread pool: %s", std::strerror(errno));
  }
}

uint64_t Process::NewKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_key_++;
}

void Process::AddSession(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[session->key()] = session;
  }
  struct epoll_event event {};
  event.events = kSessionEvents;
  event.data.u64 = session->key();
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, session->fd(), &event);
}

void Process::RemoveSession(uint64_t key, int fd) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<Session> session;  // dropped after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(key);
  if (found != sessions_.end()) {
    session = std::move(found->second);
    sessions_.erase(found);
  }
}

void Process::WatchOutput(int fd, uint64_t key, bool output) {
  struct epoll_event event {};
  event.events = kSessionEvents | (output ? EPOLLOUT : 0u);
  event.data.u64 = key;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

bool Process::AddListener(android::base::unique_fd fd, const ndk::SpAIBinder& root) {
  uint64_t key = NewKey();
  struct epoll_event event {};
  event.events = EPOLLIN;
  event.data.u64 = key;
  int raw = fd.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_[key] = Listener{std::move(fd), root};
  }
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, raw, &event) != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(key);
    return false;
  }
  return true;
}

void Process::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  eventfd_write(task_fd_.get(), 1);
}

void Process::NoteBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ && idle_ == 0 && threads_.size() < max_threads_) SpawnLocked();
}

void Process::SpawnLocked() {
  threads_.emplace_back([this] {
    t_in_pool = true;
    Loop();
  });
}

void Process::StartThreadPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  if (max_threads_ > 0) SpawnLocked();
}

bool Process::SetMaxThreadCount(uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return false;
  max_threads_ = count;
  return true;
}

bool Process::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ || t_in_pool;
}

void Process::JoinThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  t_in_pool = true;
  Loop();
}

void Process::Loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++idle_;
    }
    struct epoll_event event {};
    int n = epoll_wait(epoll_.get(), &event, 1, -1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --idle_;
    }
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
  std::shared_ptr<Session> session;
  bool listener = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(key);
    if (found != sessions_.end()) session = found->second;
    listener = listeners_.count(key) != 0;
  }
  if (session) session->OnEvents(events);
  if (listener) Accept(key);
}

void Process::Accept(uint64_t key) {
  int fd;
  ndk::SpAIBinder root;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = listeners_.find(key);
    if (found == listeners_.end()) return;
    fd = found->second.fd.get();
    root = found->second.root;
  }
  for (;;) {
    android::base::unique_fd connection(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.ok()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: accepted all; other errors: try again at the next event
    }
    Session::Make(std::move(connection), root.get());
  }
}

void Process::RunTask() {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
      eventfd_write(task_fd_.get(), 1);
    }
  }
  task();
}

}  // namespace vesk::binder
