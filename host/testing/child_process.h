// A child process of the kit: started with a given argv, environment and
// output, followed through a pidfd, signalled and reaped by its one owner.
//
//   std::unique_ptr<ChildProcess> child = ChildProcess::Spawn(argv, env, log_fd, &error);
//   child->Signal(SIGTERM);
//   if (child->WaitForEnd(std::chrono::seconds(5))) status = child->Reap();
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veskservice::testing {

class ChildProcess {
 public:
  // Forks and execs argv[0] with `environment` ("NAME=value"), stdin from
  // /dev/null and stdout and stderr on `output`, default signal dispositions
  // and nothing blocked, as a supervisor starts a service; it is killed when
  // the calling thread ends. Null (and `*error`) when it cannot.
  static std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& environment,
                                             int output, std::string* error);
  // SIGKILL and a bounded wait to reap it, unless Reap did.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The pidfd: readable once the process has ended.
  int end_fd() const { return pidfd_.get(); }
  bool Signal(int signal) const;
  // True once it has ended, within `limit`.
  bool WaitForEnd(std::chrono::milliseconds limit) const;
  // Waits until every thread has stopped after SIGSTOP (kill() returns
  // before they have); false when it ended instead. The stop stays
  // reportable (WNOWAIT), so that a later reap still sees the end.
  bool WaitUntilStopped() const;
  // The wait status of an ended process; empty when it has not ended.
  std::optional<int> Reap();

 private:
  ChildProcess(pid_t pid, android::base::unique_fd pidfd);

  pid_t pid_;
  android::base::unique_fd pidfd_;
  bool reaped_ = false;
};

// "SIGTERM", "SIGKILL", ... or "signal N".
std::string SignalName(int signal);
// "exited with status 3", "ended by SIGTERM".
std::string HowItEnded(int status);

}  // namespace veskservice::testing
