#include "peer_process.h"

#include <android-base/unique_fd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

PeerProcess::PeerProcess(const std::vector<std::string>& args) {
  int ends[2];
  if (pipe(ends) != 0) std::abort();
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

  char line[64] = {};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof(line) - 1 &&
         (n = read(read_end.get(), line + got, sizeof(line) - 1 - got)) > 0) {
    got += static_cast<size_t>(n);
    if (std::memchr(line, '\n', got) != nullptr) break;
  }
  line_ = std::string(line, got);
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}
