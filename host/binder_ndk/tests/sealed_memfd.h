// Test memfds shaped like rings, or like what a hostile peer sends instead.
#pragma once

#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace vesk::binder {

// A memfd of `size` bytes with `seals` added (0 for none).
inline android::base::unique_fd Memfd(size_t size, unsigned seals) {
  android::base::unique_fd fd(memfd_create("vesk-binder-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  if (seals != 0) {
    EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

}  // namespace vesk::binder
