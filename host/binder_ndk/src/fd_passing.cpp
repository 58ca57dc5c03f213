// SCM_RIGHTS on Unix sockets.
#include "fd_passing.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::binder {

ssize_t SendWithDescriptor(int socket, const ::iovec* iov, int count, int fd, int flags) {
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message {};
  message.msg_iov = const_cast<::iovec*>(iov);
  message.msg_iovlen = static_cast<size_t>(count);
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // cmsg_len leaves out the trailing padding that msg_controllen counts: on 64-bit Linux, 20 bytes
  // against 24 for one int.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. The count returned may fall
    // short of `iov`; the rest must then go out without `fd`, which left with the first byte.
    n = sendmsg(socket, &message, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReceiveWithDescriptors(int socket, void* buffer, size_t size, int flags,
                               std::vector<android::base::unique_fd>* fds) {
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceivedDescriptors)];
  ::iovec iov{buffer, size};
  struct msghdr message {};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // The system call itself: libc's recvmsg is a cancellation point, which
  // costs every read and serves nothing here (no thread is ever cancelled).
  ssize_t n = syscall(SYS_recvmsg, socket, &message, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The payload length over the size of an int: on 64-bit Linux, a cmsg_len of 24 less the 16 of
    // CMSG_LEN(0) gives 2 descriptors.
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      fds->emplace_back(fd);
    }
  }
  // Checked after the loop, so the descriptors that did arrive are already owned by `fds` and do
  // not leak. The bytes read are in `buffer`, but the caller no longer learns their count.
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

}  // namespace vesk::binder
