#define LOG_TAG "veskservice"

#include "opener_watch.h"

#include <log/log.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace android::vesk::binder {
namespace {

// The epoll key of the wake descriptor; opener ids start at 1.
constexpr OpenerWatch::Id kWakeKey = 0;
// Exits beyond this number stay pending for the next wait.
constexpr int kEventsPerWait = 16;

// A pidfd is readable once its process has exited, reaped or not.
bool HasExited(int pidfd) {
  pollfd exited = {pidfd, POLLIN, 0};
  return poll(&exited, 1, 0) > 0;
}

bool WatchInput(int epoll, int fd, OpenerWatch::Id key, uint32_t flags) {
  epoll_event event{};
  event.events = EPOLLIN | flags;
  event.data.u64 = key;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

constexpr char kFallback[] =
    "the handles of exited openers are reclaimed when the client table is full";

android::base::unique_fd PidfdOpen(pid_t pid) {
  return android::base::unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

// Said once, here: Open itself writes no line.
OpenerWatch::OpenerWatch()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!ok() || !WatchInput(epoll_.get(), wake_.get(), kWakeKey, 0)) {
    ALOGW("%s cannot watch openers: %s; %s", __func__, strerror(errno), kFallback);
    epoll_.reset();
    return;
  }
  if (!PidfdOpen(getpid()).ok()) {
    ALOGW("%s pidfds unavailable: pidfd_open(): %s; %s", __func__, strerror(errno), kFallback);
    epoll_.reset();
  }
}

std::optional<OpenerWatch::Id> OpenerWatch::Add(pid_t pid) {
  MutexLock lock(mutex_);
  for (auto& [id, opener] : openers_) {
    if (opener.pid == pid && !HasExited(opener.pidfd.get())) {
      ++opener.handles;
      return id;
    }
  }
  if (!ok()) return std::nullopt;
  // Without a watch (the opener is gone already, or descriptors ran out)
  // the full table's check reclaims the handle; nothing to log.
  android::base::unique_fd pidfd = PidfdOpen(pid);
  if (!pidfd.ok()) return std::nullopt;
  const Id id = ++last_id_;
  // One-shot: an exit is reported once, however long its handles stay.
  if (!WatchInput(epoll_.get(), pidfd.get(), id, EPOLLONESHOT)) return std::nullopt;
  openers_.emplace(id, Opener{pid, std::move(pidfd), 1});
  return id;
}

void OpenerWatch::Release(Id id) {
  MutexLock lock(mutex_);
  auto it = openers_.find(id);
  // Closing the pidfd also takes it out of the epoll set.
  if (it != openers_.end() && --it->second.handles == 0) openers_.erase(it);
}

bool OpenerWatch::Exited(Id id) const {
  MutexLock lock(mutex_);
  auto it = openers_.find(id);
  return it != openers_.end() && HasExited(it->second.pidfd.get());
}

std::vector<OpenerWatch::Id> OpenerWatch::WaitForExits() {
  epoll_event events[kEventsPerWait];
  // A failed wait, for instance one interrupted by a signal, gives -1 and thus an empty list, just
  // as a wake does.
  const int count = epoll_wait(epoll_.get(), events, kEventsPerWait, -1);
  std::vector<Id> exited;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != kWakeKey) exited.push_back(events[i].data.u64);
  }
  return exited;
}

void OpenerWatch::Stop() {
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof(one)) != sizeof(one)) {
    ALOGW("%s cannot wake the opener watch: %s", __func__, strerror(errno));
  }
}

}  // namespace android::vesk::binder
