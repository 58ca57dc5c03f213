// vesksim's commands, each on the running daemon's control service; each
// returns the process's exit status and says on stderr why it failed.
#pragma once

#include <aidl/vesk/sim/ISimControl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vesksim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

using Words = std::vector<std::string>;

// The daemon's control service, looked up at its first use, so that a
// command's arguments are checked first; a process that finds no daemon then
// ends with kExitFailed and the reason on stderr.
class Control {
 public:
  explicit Control(std::chrono::seconds wait) : wait_(wait) {}
  aidl::vesk::sim::ISimControl* operator->() const;

 private:
  const std::chrono::seconds wait_;
  mutable std::shared_ptr<aidl::vesk::sim::ISimControl> control_;
};

// Prints its message on stderr, prefixed "vesksim: "; kExitFailed.
int Fail(const std::string& message);
// The same for a wrong command line; kExitUsage.
int Usage(const std::string& message);

int Scene(const Control& control, const Words& args);
int Set(const Control& control, const Words& args);
int Inject(const Control& control, const Words& args);
int FailReads(const Control& control, const Words& args);
int Hold(const Control& control, const Words& args, bool hold);
int WaitHeld(const Control& control, const Words& args);
int Calls(const Control& control, const Words& args);
int Count(const Control& control, const Words& args);
int Display(const Control& control, const Words& args);
// Needs no control service: the daemon's dump.
int State(const Words& args);

}  // namespace vesksim
