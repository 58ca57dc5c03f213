// veskctl's commands against the running daemon.
//
//   Arguments args;  // from ParseArguments
//   return RunCommand(args);  // the process's exit status
//
// Output goes to stdout, messages (waiting, refusals with their meaning) to
// stderr, one line each. Exit status: 0 on success, 1 when the daemon refused,
// could not be reached or a file could not be written. The stream command
// blocks SIGINT and SIGTERM and ends on them as on --count.
#pragma once

#include "arguments.h"

namespace veskctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

int RunCommand(const Arguments& args);

}  // namespace veskctl
