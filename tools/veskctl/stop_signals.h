// Ctrl-C (SIGINT) and SIGTERM as a descriptor, for commands that run until
// stopped (stream, dump --watch) and end cleanly on them.
//
//   StopSignals stop;            // before any thread starts: all inherit the block
//   if (!stop.ok()) ...;
//   poll({stop.fd(), POLLIN}...);
//   if (int signal = stop.Take()) { stop.Release(); ...clean up...; return 128 + signal; }
//
// Release unblocks the signals on the calling thread, so that a second
// Ctrl-C during a clean-up that hangs on a stuck daemon ends the process.
// Not thread-safe; one at a time per process.
#pragma once

#include <android-base/unique_fd.h>
#include <signal.h>

namespace veskctl {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals() { Release(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool ok() const { return fd_.ok(); }
  // Readable once a signal is pending.
  int fd() const { return fd_.get(); }
  // The pending signal's number, taken; 0 when none is pending.
  int Take();
  // Unblocks the signals on this thread: one still pending ends the process.
  void Release();

 private:
  sigset_t signals_;
  bool blocked_ = false;
  android::base::unique_fd fd_;
};

}  // namespace veskctl
