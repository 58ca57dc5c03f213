/*
 * Runs this same binary again as a child with its stdout on a pipe, and hands that output back
 * line by line; construction blocks until the first line or the end of output, and destruction
 * kills the child.
 */
#include "peer_process.h"

#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

PeerProcess::PeerProcess(const std::vector<std::string>& args) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) std::abort();  // dup2 gives the peer its end
  android::base::unique_fd read_end(ends[0]);
  android::base::unique_fd write_end(ends[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("/proc/self/exe"));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, read_end.get());
  if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();  // so that a peer that dies ends the read below

  out_ = std::move(read_end);
  line_ = NextLine();
}

std::string PeerProcess::NextLine() {
  size_t end;
  // Bytes past the newline wait in unread_ for the next call: "ready\n12" returns "ready\n" and
  // keeps "12".
  while ((end = unread_.find('\n')) == std::string::npos) {
    char buffer[256];
    ssize_t n = read(out_.get(), buffer, sizeof(buffer));
    if (n <= 0) {
      // At end of output or on a read error, the unterminated tail is returned once, then empty
      // strings.
      std::string rest;
      rest.swap(unread_);
      return rest;
    }
    unread_.append(buffer, static_cast<size_t>(n));
  }
  std::string line = unread_.substr(0, end + 1);
  unread_.erase(0, end + 1);
  return line;
}

PeerProcess::~PeerProcess() {
  // After a failed spawn pid_ is -1, which kill would take as every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}
