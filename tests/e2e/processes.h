// Processes of the end-to-end tests: the daemon, veskctl and client helpers,
// each a real process on a registry private to the test.
//
//   TestDirectory dir;                       // registry, property file; env set
//   Daemon daemon(dir);                      // veskservice, log in a file
//   ASSERT_TRUE(daemon.WaitForLog("Using ApexUpdateListener"));
//   Result r = RunToEnd({VESK_CTL, "--json", "poll", "range"});
//   Child stream({VESK_CTL, "stream", "als"}, dir.path() / "out");
//   ASSERT_TRUE(WaitForFileText(dir.path() / "out", "als"));
//   stream.Signal(SIGINT); EXPECT_EQ(stream.Wait(), 130);
//
// Waits are on events (inotify on the files written, pidfd for exits), each
// with a generous limit. Not thread-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vesk::e2e {

inline constexpr std::chrono::seconds kLimit{60};

// A temporary directory with a registry and a property file turning every
// sensor on; VESK_BINDER_DIR and VESK_PROPERTY_FILE point there while it lives.
class TestDirectory {
 public:
  TestDirectory();
  ~TestDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

// The daemon on the directory's registry, its log in <dir>/daemon.log.
class Daemon {
 public:
  explicit Daemon(const TestDirectory& dir, const std::string& scene = "");
  const std::filesystem::path& log_path() const { return log_; }
  std::string Log() const { return ReadFile(log_); }
  bool WaitForLog(const std::string& text, size_t count = 1) const {
    return WaitForFileText(log_, text, count);
  }
  Child& process() { return *child_; }

 private:
  std::filesystem::path log_;
  std::unique_ptr<Child> child_;
};

}  // namespace vesk::e2e
