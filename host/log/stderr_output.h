// How bytes reach descriptor 2 without blocking, and without touching its
// flags: the shell or test runner shares that open file description, and it
// must not start seeing EAGAIN.
//   - A regular file does not block: it is written through descriptor 2
//     itself, at the offset (or with the O_APPEND) the shell set up.
//   - A socket is sent to with MSG_DONTWAIT.
//   - A pipe, FIFO or terminal is written through a private non-blocking open
//     file description of the same object, opened through /proc/self/fd/2.
//     Where none can be had (no /proc, a terminal of another user), each
//     write waits for poll to say there is room: it can then block only if
//     another process fills that room first.
// Descriptor 2 may be replaced while the process runs (dup2, as a test's
// capture of stderr does); Refresh notices and opens the description again.
// Until it does, the private description keeps the old object open: a pipe
// whose reader waits for its end sees it at this process's next record.
//
// Not thread-safe: one thread at a time uses it (StderrWriter's turn).
#pragma once

#include <android-base/unique_fd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace vesk::host {

class StderrOutput {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Looks at what descriptor 2 is now; false when it cannot be written to.
  bool Refresh();
  // Writes `size` bytes, waiting for room until `deadline` (no wait once it
  // has passed, one try). Returns the bytes written, fewer when the deadline
  // came first, or -1 when descriptor 2 fails (closed, no reader, an error).
  ssize_t Write(const char* bytes, size_t size, Deadline deadline);

 private:
  enum class Kind { kFile, kSocket, kPrivate, kPolled };

  ssize_t WriteSome(const char* bytes, size_t size);
  bool WaitForRoom(Deadline deadline) const;
  bool OpenPrivate(const struct stat& target);

  Kind kind_ = Kind::kFile;
  android::base::unique_fd private_fd_;
  dev_t private_dev_ = 0;  // what private_fd_ is a description of
  ino_t private_ino_ = 0;
};

}  // namespace vesk::host
