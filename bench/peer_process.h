// A copy of the running benchmark binary, started as a peer process with its
// own arguments, that says "ready" on its stdout once it serves.
//
//   PeerProcess peer({"--serve-engine", name});
//   if (!peer.ready()) state.SkipWithError(peer.line().c_str());
//
// The destructor kills and reaps the peer.
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>

#include <string>
#include <vector>

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // True once the peer's first line starts with "ready".
  bool ready() const { return line_.rfind("ready", 0) == 0; }
  // The peer's first line on stdout (without waiting past its newline).
  const std::string& line() const { return line_; }
  // The peer's next line, waiting for it; empty once the peer has gone.
  std::string NextLine();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  android::base::unique_fd out_;  // the read end of the peer's stdout
  std::string line_;
  std::string unread_;  // read past the last line handed out
};
