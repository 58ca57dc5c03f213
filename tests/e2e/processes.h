// Processes of the end-to-end tests: the daemon (started by the test kit),
// veskctl and client helpers, each a real process on this test process's
// registry (veskservice::testing::ProcessRegistry()).
//
//   TestDirectory dir;                       // scratch files
//   std::unique_ptr<vt::Daemon> daemon = StartDaemon();
//   ASSERT_NE(daemon, nullptr);
//   Result r = RunToEnd({VESK_CTL, "--json", "poll", "range"}, dir.path());
//   Child stream({VESK_CTL, "stream", "als"}, dir.path() / "out");
//   ASSERT_TRUE(WaitForFileText(dir.path() / "out", "als"));
//   stream.Signal(SIGINT); EXPECT_EQ(stream.Wait(), 130);
//
// Waits are on events (inotify on the files written, pidfd for exits), each
// with a generous limit. Not thread-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <veskservice/testing/daemon.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vesk::e2e {

inline constexpr std::chrono::seconds kLimit{60};

namespace vt = ::veskservice::testing;

// A temporary directory for a test's files, with a property file turning
// every sensor on for a daemon started by other means than the kit
// (PropertyEnvironment() for its environment). It makes sure this process
// has its registry, which the children inherit.
class TestDirectory {
 public:
  TestDirectory();
  ~TestDirectory();
  const std::filesystem::path& path() const { return path_; }
  std::string PropertyEnvironment() const;

 private:
  std::filesystem::path path_;
};

// The daemon with every sensor on, started by the test kit; null (and the
// test failed with the reason) when it does not start.
std::unique_ptr<vt::Daemon> StartDaemon(const vt::DaemonOptions& options = {});

// A child process with stdout (and stderr, unless given) in files.
class Child {
 public:
  // `env`: "NAME=value" entries added to this process's environment.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out,
        const std::filesystem::path& err = {}, const std::vector<std::string>& env = {});
  ~Child();  // SIGKILL and reap, if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGSTOP returns once the child has stopped.
  void Signal(int signal);
  // The exit status, or 128 + the signal, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = kLimit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

std::string ReadFile(const std::filesystem::path& path);
// Waits until the file holds `text` (at least `count` times).
bool WaitForFileText(const std::filesystem::path& path, const std::string& text, size_t count = 1,
                     std::chrono::seconds limit = kLimit);
size_t CountText(const std::string& haystack, const std::string& needle);

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs to its end; `env` as for Child.
Result RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                const std::vector<std::string>& env = {});

}  // namespace vesk::e2e
