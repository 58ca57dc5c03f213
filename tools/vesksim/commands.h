// vesksim's commands, each on the running daemon's control service; each
// returns the process's exit status and says on stderr why it failed.
#pragma once

#include <aidl/vesk/sim/ISimControl.h>

#include <memory>
#include <string>
#include <vector>

namespace vesksim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

using Control = std::shared_ptr<aidl::vesk::sim::ISimControl>;
using Words = std::vector<std::string>;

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
