// Sole owner of a file descriptor: closes it when destroyed or reset.
//
//   UniqueFd fd(eventfd(0, EFD_CLOEXEC));
//   if (!fd.ok()) return Fail();
//   write(fd.get(), ...);          // fd closes itself at the end of the scope
//
// Move-only, so a descriptor cannot be closed twice. Not thread-safe: one
// owner at a time, like the descriptor itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace android::apex {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Gives up ownership without closing; returns the descriptor.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor, if any, and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace android::apex
