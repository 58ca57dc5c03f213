// libbase's unique_fd: the sole owner of a file descriptor.
//
//   android::base::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.ok()) return Fail();
//   read(fd.get(), ...);            // closed when `fd` goes out of scope
//
// Move-only, so a descriptor cannot be closed twice. Not thread-safe: one
// owner at a time; the descriptor itself may be used from any thread.
#pragma once

#include <unistd.h>

#include <utility>

namespace android::base {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }

  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Gives up ownership without closing; returns the descriptor.
  int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor, if any, and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace android::base
