#include "stderr_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::host {
namespace {

// Above the standard descriptors: the logger may open its description before
// the host's start-up has reopened a closed 0, 1 or 2.
constexpr int kLowestPrivateFd = 3;

}  // namespace

bool StderrOutput::Refresh() {
  struct stat target {};
  if (fstat(STDERR_FILENO, &target) != 0) return false;
  if (S_ISREG(target.st_mode)) {
    kind_ = Kind::kFile;
  } else if (S_ISSOCK(target.st_mode)) {
    kind_ = Kind::kSocket;
  } else if (private_fd_.ok() && target.st_dev == private_dev_ && target.st_ino == private_ino_) {
    kind_ = Kind::kPrivate;
  } else {
    kind_ = OpenPrivate(target) ? Kind::kPrivate : Kind::kPolled;
  }
  return true;
}

bool StderrOutput::OpenPrivate(const struct stat& target) {
  private_fd_.reset();
  // O_NOCTTY: a session leader without a terminal must not gain this one.
  android::base::unique_fd opened(
      open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.ok()) return false;
  struct stat reached {};
  // Descriptor 2 may have changed in between: keep only the same object.
  if (fstat(opened.get(), &reached) != 0 || reached.st_dev != target.st_dev ||
      reached.st_ino != target.st_ino) {
    return false;
  }
  private_fd_.reset(fcntl(opened.get(), F_DUPFD_CLOEXEC, kLowestPrivateFd));
  if (!private_fd_.ok()) return false;
  private_dev_ = target.st_dev;
  private_ino_ = target.st_ino;
  return true;
}

ssize_t StderrOutput::Write(const char* bytes, size_t size, Deadline deadline) {
  size_t done = 0;
  while (done < size) {
    if (kind_ == Kind::kPolled && !WaitForRoom(deadline)) break;
    const ssize_t written = WriteSome(bytes + done, size - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (kind_ != Kind::kPolled && !WaitForRoom(deadline)) break;
  }
  return static_cast<ssize_t>(done);
}

ssize_t StderrOutput::WriteSome(const char* bytes, size_t size) {
  switch (kind_) {
    case Kind::kSocket:
      return send(STDERR_FILENO, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::kPrivate:
      return write(private_fd_.get(), bytes, size);
    case Kind::kFile:
    case Kind::kPolled:
      break;
  }
  return write(STDERR_FILENO, bytes, size);
}

bool StderrOutput::WaitForRoom(Deadline deadline) const {
  const int fd = kind_ == Kind::kPrivate ? private_fd_.get() : STDERR_FILENO;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // Past the deadline there is still one try without waiting.
      pollfd now{fd, POLLOUT, 0};
      return kind_ == Kind::kPolled && poll(&now, 1, 0) == 1;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds)
                                   .count())};
    pollfd room{fd, POLLOUT, 0};
    const int ready = ppoll(&room, 1, &timeout, nullptr);
    if (ready > 0) return true;  // room, or an error the next write reports
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace vesk::host
