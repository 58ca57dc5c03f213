// The daemon's stderr as a supervisor or shell may hand it over: a FIFO that
// nobody reads, or no descriptor at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "processes.h"

namespace vesk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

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
  vt::DaemonOptions options;
  options.scene = scene;
  options.log_file = fifo.path();
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon(options);
  ASSERT_NE(daemon, nullptr);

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
  const bool ended = daemon->WaitForEnd(kLimit);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - waiting_since);
  ASSERT_TRUE(ended) << "the daemon still runs " << after.count() << " s after the waiter came";
  const vt::DaemonExit exit = daemon->Stop();
  EXPECT_NE(std::string::npos, exit.description.find("ended by SIGABRT")) << exit.description;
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
  vt::DaemonOptions options;
  // The shell closes them and becomes the daemon.
  options.executable = "/bin/sh";
  options.arguments = {"-c", "exec \"$0\" <&- >&- 2>&-", vt::FastDaemon()};
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon(options);
  ASSERT_NE(daemon, nullptr);
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ("/dev/null", LinkOf(daemon->pid(), fd)) << "fd " << fd;
  const Result poll = RunToEnd({VESK_CTL, "--json", "poll", "als"}, dir.path());
  EXPECT_EQ(0, poll.status) << poll.out << poll.err;
  EXPECT_FALSE(daemon->WaitForEnd(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace vesk::e2e
