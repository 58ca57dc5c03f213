// The logger on a stderr that does not drain: an unread pipe or socket, a
// full pipe under a FATAL record, a child forked while another thread logs.
#include <android-base/logging.h>
#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host {
namespace {

using android::base::unique_fd;
using std::chrono::steady_clock;

// Generous: the logger's own wait is 100 ms.
constexpr std::chrono::seconds kLimit{10};

// Descriptor 2 replaced by `fd` while it lives, then restored.
class StderrReplaced {
 public:
  explicit StderrReplaced(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~StderrReplaced() { dup2(saved_.get(), STDERR_FILENO); }

 private:
  unique_fd saved_;
};

// Everything the other end holds now, without waiting.
std::string ReadAvailable(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return out;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Reads until `text` has arrived, waiting at most kLimit.
std::string ReadUntil(int fd, const std::string& text) {
  std::string out;
  const auto deadline = steady_clock::now() + kLimit;
  char buffer[65536];
  while (out.find(text) == std::string::npos && steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 100};
    if (poll(&ready, 1, 100) != 1) continue;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex& ThreadtimePrefix() {
  static const std::regex prefix(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ )");
  return prefix;
}

struct Unread {
  const char* name;
  // The write end (to become stderr) and the read end, as small as the kernel
  // allows, so that a few records fill it.
  bool (*make)(unique_fd* write_end, unique_fd* read_end);
  // Makes room for everything the logger still holds.
  void (*widen)(int write_end);
};

bool SmallPipe(unique_fd* write_end, unique_fd* read_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return fcntl(fds[1], F_SETPIPE_SZ, 4096) >= 0;
}

bool SmallStreamSocket(unique_fd* write_end, unique_fd* read_end) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  const int smallest = 1;  // the kernel rounds up to its minimum
  return setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest)) == 0;
}

class StderrUnread : public testing::TestWithParam<Unread> {};

// Threads log far more than stderr takes. No call waits much past the
// logger's bound, and descriptor 2 keeps its flags. Once stderr takes records
// again, what was held goes out, then one line counts the rest: every line
// whole, each thread's records in order, none twice, shown + dropped = logged.
TEST_P(StderrUnread, NoCallBlocksAndOneLineCountsWhatWasDropped) {
  unique_fd write_end, read_end;
  ASSERT_TRUE(GetParam().make(&write_end, &read_end));
  constexpr int kThreads = 4;
  constexpr int kRecords = 5000;
  std::atomic<int64_t> longest_ms{0};
  int flags_before = 0, flags_after = 0;
  std::string out;
  {
    StderrReplaced stderr_replaced(write_end.get());
    flags_before = fcntl(STDERR_FILENO, F_GETFL);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &longest_ms] {
        for (int i = 0; i < kRecords; ++i) {
          const auto start = steady_clock::now();
          __android_log_print(ANDROID_LOG_INFO, "veskservice", "thread %d record %d", t, i);
          const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   steady_clock::now() - start)
                                   .count();
          int64_t longest = longest_ms.load();
          while (took > longest && !longest_ms.compare_exchange_weak(longest, took)) {
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    flags_after = fcntl(STDERR_FILENO, F_GETFL);
    out = ReadAvailable(read_end.get());
    GetParam().widen(write_end.get());
    __android_log_write(ANDROID_LOG_INFO, "veskservice", "after");
    out += ReadUntil(read_end.get(), " I veskservice: after\n");
  }
  EXPECT_LT(longest_ms.load(), 2000);
  EXPECT_EQ(flags_before, flags_after);
  EXPECT_EQ(0, flags_after & O_NONBLOCK);

  const std::regex record(R"(I veskservice: thread (\d) record (\d+))");
  const std::regex count(R"(W vesk_host_log: stderr did not take (\d+) records?; dropped)");
  std::map<int, int> last_of_thread;
  int shown = 0;
  int counts = 0;
  int64_t dropped = 0;
  std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::EndsWith(" I veskservice: after"));
  for (const std::string& line : lines) {
    std::smatch prefix, match;
    ASSERT_TRUE(std::regex_search(line, prefix, ThreadtimePrefix()) && prefix.position(0) == 0)
        << "not a whole line: " << line;
    const std::string rest = prefix.suffix();
    if (std::regex_match(rest, match, record)) {
      const int thread = std::stoi(match[1]);
      const int index = std::stoi(match[2]);
      auto [last, first] = last_of_thread.emplace(thread, index);
      if (!first) {
        EXPECT_LT(last->second, index) << "out of order or twice: " << line;
        last->second = index;
      }
      ++shown;
    } else if (std::regex_match(rest, match, count)) {
      ++counts;
      dropped += std::stoll(match[1]);
    } else {
      EXPECT_EQ("I veskservice: after", rest) << "not a whole line: " << line;
    }
  }
  EXPECT_EQ(1, counts) << out.substr(0, 2000);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kThreads * kRecords, shown + dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StderrUnread,
    testing::Values(Unread{"Pipe", SmallPipe,
                           [](int fd) { fcntl(fd, F_SETPIPE_SZ, 1024 * 1024); }},
                    // A stream socket takes part of a record and then nothing.
                    Unread{"StreamSocket", SmallStreamSocket,
                           [](int fd) {
                             const int size = 1024 * 1024;
                             setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
                           }}),
    [](const testing::TestParamInfo<Unread>& info) { return std::string(info.param.name); });

// A pipe as full as it can be, its read end left open.
unique_fd FullPipe() {
  int fds[2];
  // The read end stays open for the child's life: a full pipe, not a broken one.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  unique_fd write_end(fds[1]);
  const int size = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  if (size <= 0) return {};
  const std::string fill(static_cast<size_t>(size), 'x');
  if (write(fds[1], fill.data(), fill.size()) != size) return {};
  return write_end;
}

TEST(StderrFatalDeathTest, AFullPipeStillLetsTheAbortFollow) {
  EXPECT_EXIT(
      {
        unique_fd full = FullPipe();
        if (!full.ok()) _exit(1);
        dup2(full.get(), STDERR_FILENO);
        __android_log_write(ANDROID_LOG_INFO, "veskservice", "not taken");
        LOG(FATAL) << "into a full pipe";
      },
      testing::KilledBySignal(SIGABRT), "");
}

// Waits for `pid` to end, at most kLimit; its wait status, or -1 (and it is
// killed) when it does not.
int WaitForChild(pid_t pid) {
  unique_fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  pollfd ended{process.get(), POLLIN, 0};
  const bool in_time = process.ok() && poll(&ended, 1, static_cast<int>(
                                                           std::chrono::milliseconds(kLimit).count())) == 1;
  if (!in_time) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return in_time ? status : -1;
}

// While a thread of this process writes records without pause, children
// forked from it log a line and a FATAL one. Each child writes both itself
// (no turn or lock of its parent's threads holds it back) and aborts.
TEST(StderrFork, AChildLogsAndAbortsWhileItsParentsThreadWrites) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  unique_fd read_end(fds[0]);
  unique_fd write_end(fds[1]);
  std::string out;  // the children's lines
  std::atomic<bool> stop{false};
  // Until the last line, which the test logs once the children have ended.
  std::thread reader([&] {
    std::string lines;
    char buffer[65536];
    for (ssize_t n; (n = read(read_end.get(), buffer, sizeof(buffer))) > 0;) {
      lines.append(buffer, static_cast<size_t>(n));
      const size_t end = lines.rfind('\n') + 1;
      for (const std::string& line : Lines(lines.substr(0, end))) {
        if (line.find(": busy") == std::string::npos) out += line + "\n";
        if (line.find(": last") != std::string::npos) return;
      }
      lines.erase(0, end);
    }
  });
  constexpr int kChildren = 20;
  std::vector<int> statuses;
  {
    StderrReplaced stderr_replaced(write_end.get());
    std::thread parent_writer([&] {
      while (!stop.load()) __android_log_write(ANDROID_LOG_DEBUG, "parent", "busy");
    });
    for (int k = 0; k < kChildren; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        __android_log_print(ANDROID_LOG_INFO, "child", "child %d", k);
        LOG(FATAL) << "child " << k << " fatal";
      }
      statuses.push_back(pid > 0 ? WaitForChild(pid) : -1);
    }
    stop = true;
    parent_writer.join();
    __android_log_write(ANDROID_LOG_INFO, "parent", "last");
    reader.join();
  }
  for (int k = 0; k < kChildren; ++k) {
    EXPECT_TRUE(WIFSIGNALED(statuses[k]) && WTERMSIG(statuses[k]) == SIGABRT)
        << "child " << k << " ended with status " << statuses[k];
    EXPECT_THAT(out, testing::HasSubstr(" I child   : child " + std::to_string(k) + "\n"));
    EXPECT_THAT(out, testing::HasSubstr(": child " + std::to_string(k) + " fatal\n"));
  }
}

}  // namespace
}  // namespace vesk::host
