/*
 * Blocks SIGINT and SIGTERM, then reads them from a signalfd, which needs them blocked to receive
 * them; if blocking fails, no descriptor is made and ok() is false.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace veskctl {

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  blocked_ = pthread_sigmask(SIG_BLOCK, &signals_, nullptr) == 0;
  if (blocked_) fd_.reset(signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
}

int StopSignals::Take() {
  if (!fd_.ok()) return 0;
  signalfd_siginfo info{};
  ssize_t got;
  while ((got = read(fd_.get(), &info, sizeof(info))) < 0 && errno == EINTR) {
  }
  // The descriptor is non-blocking, so with nothing pending the read fails and gives 0.
  return got == static_cast<ssize_t>(sizeof(info)) ? static_cast<int>(info.ssi_signo) : 0;
}

void StopSignals::Release() {
  if (!blocked_) return;
  blocked_ = false;
  pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
}

}  // namespace veskctl
