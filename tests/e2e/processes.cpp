/*
 * Runs child processes with their output sent to files, and lets a test wait for text in those
 * files or for an exit. A Child keeps a pid for signalling and reaping, and a pidfd that Wait
 * polls so that the wait can time out. RunToEnd joins the pieces: it spawns, waits, then reads
 * both files back. Timeouts come back as -1 or false, so callers have to check.
 */
#include "processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace vesk::e2e {
namespace {

constexpr char kProperties[] =
    "persist.vendor.camera.vesk_supported=true\n"
    "persist.vendor.camera.vesk_range_supported=true\n";

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as "wait for ever".
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TestDirectory::TestDirectory() {
  vt::ProcessRegistry();
  // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's.
  char dir[] = "/tmp/vesk-e2e-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  path_ = dir;
  std::ofstream(path_ / "vesk.prop") << kProperties;
}

TestDirectory::~TestDirectory() {
  std::error_code ignored;
  // The error_code overload does not throw, as a destructor requires.
  std::filesystem::remove_all(path_, ignored);
}

std::string TestDirectory::PropertyEnvironment() const {
  return "VESK_PROPERTY_FILE=" + (path_ / "vesk.prop").string();
}

std::unique_ptr<vt::Daemon> StartDaemon(const vt::DaemonOptions& options) {
  std::string error;
  std::unique_ptr<vt::Daemon> daemon = vt::Daemon::Start(options, &error);
  if (daemon == nullptr) ADD_FAILURE() << error;
  return daemon;
}

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& out,
             const std::filesystem::path& err, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The added entries go before the inherited ones, so a getenv that takes the first match sees
  // them.
  std::vector<std::string> environment(env);
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  std::vector<char*> envp;
  // Pointers are taken once the vector is complete; growing it could move the strings.
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err.empty()) {
    // Sharing one open file shares its offset, so the two streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // A failed spawn leaves the pid unspecified; -1 turns the other methods into no-ops.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

void Child::Signal(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  if (signal == SIGSTOP) {
    // kill() returns before every thread has stopped. Left waitable
    // (WNOWAIT) for Wait.
    siginfo_t info{};
    // WEXITED keeps this from hanging when the child ends instead of stopping.
    waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT);
  }
}

int Child::Wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  pollfd fd{pidfd_, POLLIN, 0};
  // The pidfd becomes readable at exit. After a timeout pid_ is kept, so Wait can be called again.
  if (poll(&fd, 1, static_cast<int>(limit.count() * 1000)) != 1) return -1;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  // Once reaped, the number may be reused by another process and must not be signalled.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string ReadFile(const std::filesystem::path& path) {
  // A missing file reads as empty text, which WaitForFileText relies on.
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

size_t CountText(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool WaitForFileText(const std::filesystem::path& path, const std::string& text, size_t count,
                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Watching starts before the first read, so a write between read and poll still leaves an event.
  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The directory: the file may not exist yet.
  inotify_add_watch(inotify, path.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  bool found = false;
  for (;;) {
    found = CountText(ReadFile(path), text) >= count;
    if (found || RemainingMs(deadline) == 0) break;
    pollfd fd{inotify, POLLIN, 0};
    poll(&fd, 1, RemainingMs(deadline));
    char events[4096];
    // Emptied before the file is read again; later writes wake the next poll.
    while (read(inotify, events, sizeof(events)) > 0) {
    }
  }
  close(inotify);
  return found;
}

Result RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                const std::vector<std::string>& env) {
  // Numbers the output files, so runs sharing a directory keep theirs apart.
  static int counter = 0;
  const std::string stem = "run" + std::to_string(++counter);
  Result result;
  {
    // The scope ends the Child first: one past its limit is killed before its files are read.
    Child child(argv, scratch / (stem + ".out"), scratch / (stem + ".err"), env);
    result.status = child.Wait();
  }
  result.out = ReadFile(scratch / (stem + ".out"));
  result.err = ReadFile(scratch / (stem + ".err"));
  return result;
}

}  // namespace vesk::e2e
