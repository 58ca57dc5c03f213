// The pool's epoll watch of one descriptor (a timer, a listener): an event
// disarms it until it is armed again (EPOLL_CTL_MOD with the same event), so
// that one pool thread takes each readiness.
//
//   struct epoll_event event = OneShotInput(kTickKey);
//   epoll_ctl(epoll, EPOLL_CTL_ADD, tick_fd, &event);
#pragma once

#include <sys/epoll.h>

#include <cstdint>

namespace vesk::binder {

inline struct epoll_event OneShotInput(uint64_t key) {
  struct epoll_event event {};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = key;
  return event;
}

}  // namespace vesk::binder
