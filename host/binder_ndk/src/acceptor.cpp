#include "acceptor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "error_lines.h"
#include "session.h"
#include "thread_pool.h"
#include "watch_event.h"

namespace vesk::binder {
namespace {

constexpr int kAcceptBatch = 16;

android::base::unique_fd OpenReserve() {
  return android::base::unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

pid_t PeerPid(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 ? cred.pid : 0;
}

}  // namespace

Acceptor::Acceptor(int epoll) : epoll_(epoll) {
  MutexLock lock(mutex_);
  reserve_fd_ = OpenReserve();
}

bool Acceptor::AddListener(uint64_t key, android::base::unique_fd fd, const ndk::SpAIBinder& root) {
  struct epoll_event event = OneShotInput(key);
  int raw = fd.get();
  {
    MutexLock lock(mutex_);
    listeners_[key] = Listener{std::move(fd), root};
  }
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, raw, &event) != 0) {
    MutexLock lock(mutex_);
    listeners_.erase(key);
    return false;
  }
  return true;
}

bool Acceptor::IsListener(uint64_t key) const {
  MutexLock lock(mutex_);
  return listeners_.count(key) != 0;
}

void Acceptor::ArmListenerLocked(uint64_t key) {
  auto found = listeners_.find(key);
  if (found == listeners_.end()) return;
  found->second.state = ListenerState::kArmed;
  struct epoll_event event = OneShotInput(key);
  epoll_ctl(epoll_, EPOLL_CTL_MOD, found->second.fd.get(), &event);
}

void Acceptor::PauseLocked(uint64_t key) {
  auto found = listeners_.find(key);
  if (found == listeners_.end()) return;
  found->second.state = ListenerState::kPaused;
  Process::Get().WantTick();
}

bool Acceptor::ArmPausedLocked() {
  bool any = false;
  for (auto& [key, listener] : listeners_) {
    if (listener.state != ListenerState::kPaused) continue;
    ArmListenerLocked(key);
    any = true;
  }
  return any;
}

void Acceptor::ConnectionClosed(uint64_t key) {
  MutexLock lock(mutex_);
  if (accepted_.erase(key) == 0) return;
  // A place under the cap, or a descriptor, is free again.
  full_since_tick_ = false;
  ArmPausedLocked();
}

void Acceptor::Accept(uint64_t key) {
  int fd;
  ndk::SpAIBinder root;
  {
    MutexLock lock(mutex_);
    auto found = listeners_.find(key);
    // Only an armed listener's event is this thread's to take.
    if (found == listeners_.end() || found->second.state != ListenerState::kArmed) return;
    found->second.state = ListenerState::kAccepting;
    fd = found->second.fd.get();
    root = found->second.root;
  }
  // A batch at a time, so that the connections' own events come in between.
  for (int batch = 0; batch < kAcceptBatch; ++batch) {
    Step step = AcceptOne(key, fd, root);
    if (step == Step::kDone) return;
    if (step == Step::kStop) break;
  }
  MutexLock lock(mutex_);
  if (accepted_.size() >= kMaxConnections && !full_since_tick_) {
    PauseLocked(key);  // the next tick refuses who still waits
  } else {
    ArmListenerLocked(key);
  }
}

Acceptor::Step Acceptor::AcceptOne(uint64_t key, int fd, const ndk::SpAIBinder& root) {
  android::base::unique_fd connection;
  {
    MutexLock lock(mutex_);
    if (accepted_.size() >= kMaxConnections) {
      if (!full_since_tick_) {
        Process::Get().WantTick();
        return Step::kStop;  // a place may come free within a tick
      }
      return RefuseLocked(fd, "too many binder connections open") ? Step::kMore : Step::kStop;
    }
    connection.reset(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.ok()) {
      if (errno == EINTR || errno == ECONNABORTED) return Step::kMore;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ArmListenerLocked(key);  // accepted all
        return Step::kDone;
      }
      if ((errno == EMFILE || errno == ENFILE) && RefuseLocked(fd, "out of file descriptors")) {
        return Step::kMore;
      }
      // Cannot accept now (no descriptor, no memory): wait for a connection
      // to close or for the next tick rather than spin on a ready listener.
      PauseLocked(key);
      return Step::kDone;
    }
  }
  std::shared_ptr<Session> session = Session::Make(std::move(connection), root.get());
  MutexLock lock(mutex_);
  // RemoveSession may have come first.
  if (!session->closed()) accepted_.insert(session->key());
  return Step::kMore;
}

bool Acceptor::RefuseLocked(int listener, const char* reason) {
  reserve_fd_.reset();  // one descriptor free for the accept
  android::base::unique_fd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  bool accepted = connection.ok();
  if (accepted && LogConnectionError(PeerPid(connection.get()), reason)) {
    Process::Get().WantTick();
  }
  connection.reset();
  reserve_fd_ = OpenReserve();
  return accepted;
}

bool Acceptor::OnTick() {
  MutexLock lock(mutex_);
  if (!reserve_fd_.ok()) reserve_fd_ = OpenReserve();
  // Still full a tick later: whoever waits to connect is refused.
  full_since_tick_ = accepted_.size() >= kMaxConnections;
  bool waiting = ArmPausedLocked();
  return waiting || full_since_tick_;
}

void Acceptor::AbandonInChild() {
  for (auto& [key, listener] : listeners_) listener.fd.reset();
  reserve_fd_.reset();
}

}  // namespace vesk::binder
