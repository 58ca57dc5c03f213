// Descriptors carried over a Unix stream socket (SCM_RIGHTS).
//
//   SendWithDescriptor(socket, iov, 1, ring_fd);        // the bytes and the descriptor
//   std::vector<android::base::unique_fd> received;
//   ssize_t n = ReceiveWithDescriptors(socket, buffer, size, 0, &received);
//
// Every receive on a socket that may carry descriptors must go through
// ReceiveWithDescriptors: a plain recv() drops (closes) the descriptors that
// arrive with the bytes it reads. Received descriptors are close-on-exec.
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <vector>

namespace vesk::binder {

// At most this many descriptors arrive with one receive; more is an error.
constexpr size_t kMaxReceivedDescriptors = 4;

// sendmsg of `iov` with `fd` attached to its first byte, with `flags` and
// MSG_NOSIGNAL; the result of sendmsg.
ssize_t SendWithDescriptor(int socket, const ::iovec* iov, int count, int fd, int flags = 0);

// recv of up to `size` bytes with `flags`; the descriptors that came with
// them are appended to `fds`. -1 with errno EMSGSIZE when the peer sent more
// descriptors than fit (those the kernel could not deliver are closed).
ssize_t ReceiveWithDescriptors(int socket, void* buffer, size_t size, int flags,
                               std::vector<android::base::unique_fd>* fds);

}  // namespace vesk::binder
