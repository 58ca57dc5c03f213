// The daemon's stderr as a supervisor or shell may hand it over: a FIFO that
// nobody reads, or no descriptor at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "processes.h"
#include "service_wait.h"

extern char** environ;

namespace vesk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The daemon on the directory's registry, its standard descriptors set up by
// `actions` (the test kit and processes.h give it a log file instead).
// Killed and reaped at the end unless it has ended.
class DaemonProcess {
 public:
  DaemonProcess(const posix_spawn_file_actions_t& actions, const std::string& scene) {
    std::vector<std::string> environment;
    if (!scene.empty()) environment.push_back("VESK_SIM_SCENE=" + scene);
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VESK_DAEMON), nullptr};
    if (posix_spawn(&pid_, VESK_DAEMON, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~DaemonProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Its wait status once it has ended within `limit`, or -1.
  int WaitForEnd(std::chrono::seconds limit) {
    pollfd ended{pidfd_, POLLIN, 0};
    if (pid_ <= 0 || poll(&ended, 1, static_cast<int>(limit.count() * 1000)) != 1) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// A FIFO held open for reading and never read, filled to the brim: the
// daemon's first log line already finds no room.
class UnreadFifo {
 public:
  explicit UnreadFifo(const std::filesystem::path& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    held_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
  }
  ~UnreadFifo() {
    if (held_ >= 0) close(held_);
  }
  bool ok() const { return held_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int held_ = -1;
};

// With its stderr an unread, full FIFO the daemon starts, serves a client
// switching handles without pause and a poller, each in its own process;
// and a stuck holder of the service lock still ends it through the lock
// check, whose FATAL record finds no room either.
TEST(DaemonStderr, AnUnreadFifoHoldsUpNeitherServingNorTheLockChecksAbort) {
  TestDirectory dir;
  UnreadFifo fifo(dir.path() / "stderr");
  ASSERT_TRUE(fifo.ok());
  const std::filesystem::path scene = dir.path() / "stuck.scene";
  std::ofstream(scene) << "flicker_raw_read_ms=60000\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, fifo.path().c_str(), O_WRONLY, 0);
  DaemonProcess daemon(actions, scene);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(daemon.pid(), 0);
  ASSERT_NE(WaitForService(), nullptr) << "the daemon did not register";

  {
    Child toggler({VESK_TOGGLING_CLIENT, "2"}, dir.path() / "toggler.out");
    ASSERT_TRUE(WaitForFileText(dir.path() / "toggler.out", "toggling"));
    for (int i = 0; i < 10; ++i) {
      const Result poll = RunToEnd({VESK_CTL, "--json", "poll", "als"}, dir.path());
      ASSERT_EQ(0, poll.status) << "poll " << i << ": " << poll.out << poll.err;
    }
    EXPECT_EQ(-1, toggler.Wait(std::chrono::seconds(0))) << ReadFile(dir.path() / "toggler.out");
  }

  // A raw read that holds the lock for good, found by the dump's "busy".
  Child holder({VESK_CTL, "flicker-raw", "--param", "0", "--out", dir.path() / "raw.bin"},
               dir.path() / "holder.out");
  bool busy = false;
  const auto deadline = Clock::now() + kLimit;
  while (!busy && Clock::now() < deadline) {
    busy = RunToEnd({VESK_CTL, "--json", "dump"}, dir.path()).out.find("\"busy\":true") !=
           std::string::npos;
  }
  ASSERT_TRUE(busy) << "the raw read never held the lock";
  Child waiter({VESK_CTL, "poll", "als"}, dir.path() / "waiter.out");
  const auto waiting_since = Clock::now();
  const int status = daemon.WaitForEnd(kLimit);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - waiting_since);
  ASSERT_NE(-1, status) << "the daemon still runs " << after.count() << " s after the waiter came";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
}

std::string LinkOf(pid_t pid, int fd) {
  std::error_code error;
  return std::filesystem::read_symlink(
             "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
      .string();
}

// Started with descriptors 0-2 closed, the daemon has them on /dev/null (not
// on the first descriptors it opens, where its log lines would go) and serves.
TEST(DaemonStderr, StartedWithoutStandardDescriptorsItHasThemOnDevNull) {
  TestDirectory dir;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  DaemonProcess daemon(actions, "");
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(daemon.pid(), 0);
  ASSERT_NE(WaitForService(), nullptr) << "the daemon did not register";
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ("/dev/null", LinkOf(daemon.pid(), fd)) << "fd " << fd;
  const Result poll = RunToEnd({VESK_CTL, "--json", "poll", "als"}, dir.path());
  EXPECT_EQ(0, poll.status) << poll.out << poll.err;
  EXPECT_EQ(-1, daemon.WaitForEnd(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace vesk::e2e
