/*
 * Starts a program as a child process and owns it until its wait status is collected. Spawn does
 * everything that allocates before it forks. The child then resets its signal state and
 * descriptors and execs, while the parent opens a pidfd for later signals and waits. Ending and
 * reaping are separate steps: WaitForEnd only observes, and Reap collects the status once and sets
 * reaped_, after which the methods here no longer signal or wait on the pid.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace veskservice::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kReapLimit{5000};

// Clamped at 0 because poll takes a negative timeout as no limit at all: 20 ms past the deadline
// gives 0, an immediate check, not -20.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The pointers lead into the strings' own buffers, so `strings` must outlive them unchanged until
// execve. The closing null is the end mark execve looks for.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A child that is about to exec runs only async-signal-safe calls: the
// parent may have held any lock when it forked.
[[noreturn]] void Exec(pid_t parent, int input, int output, char** argv, char** envp) {
  // Killed with the thread that started it, so that a test that crashes
  // leaves no child behind.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  // exec resets handlers but keeps ignored signals ignored and the mask as it is, so both are
  // cleared here. sigaction refuses SIGKILL and SIGSTOP, which does no harm.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(127);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& environment,
                                                  int output, std::string* error) {
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0) {
    *error = "cannot run " + (argv.empty() ? std::string("nothing") : argv[0]) + ": " +
             strerror(argv.empty() ? EINVAL : errno);
    return nullptr;
  }
  android::base::unique_fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input.ok()) {
    *error = std::string("cannot open /dev/null: ") + strerror(errno);
    return nullptr;
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment;
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(env);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) Exec(parent, input.get(), output, arg_pointers.data(), env_pointers.data());
  if (pid < 0) {
    *error = std::string("cannot fork: ") + strerror(errno);
    return nullptr;
  }
  // The child is not reaped yet, so its pid cannot have been reused, even if it has already ended.
  android::base::unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.ok()) {
    *error = std::string("cannot follow the child (pidfd_open): ") + strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd)));
}

ChildProcess::ChildProcess(pid_t pid, android::base::unique_fd pidfd)
    : pid_(pid), pidfd_(std::move(pidfd)) {}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  Signal(SIGKILL);
  // Left a zombie rather than block on a process that does not die.
  if (WaitForEnd(kReapLimit)) Reap();
}

bool ChildProcess::Signal(int signal) const {
  // Through the pidfd a signal cannot reach another process that was later given the same pid.
  return !reaped_ && syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0;
}

// Leaves the process unreaped, so it can be asked repeatedly. An interrupted poll resumes with
// only the time left, and a limit of 0 is a check that does not block.
bool ChildProcess::WaitForEnd(milliseconds limit) const {
  if (reaped_) return true;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd fd{pidfd_.get(), POLLIN, 0};
    const int ready = poll(&fd, 1, RemainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool ChildProcess::WaitUntilStopped() const {
  if (reaped_) return false;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_code == CLD_STOPPED;
}

std::optional<int> ChildProcess::Reap() {
  // The check keeps waitpid below from blocking on a process that still runs. A second call, after
  // a successful one, is empty too.
  if (reaped_ || !WaitForEnd(milliseconds(0))) return std::nullopt;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return std::nullopt;
  reaped_ = true;
  return status;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGKILL:
      return "SIGKILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string HowItEnded(int status) {
  // For example, wait status 256 gives "exited with status 1" and 15 gives "ended by SIGTERM".
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by " + SignalName(WTERMSIG(status));
  return "ended (wait status " + std::to_string(status) + ")";
}

}  // namespace veskservice::testing
