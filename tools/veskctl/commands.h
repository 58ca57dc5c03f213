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

#include <aidl/android/vesk/IVESKService.h>

#include <memory>
#include <string>

#include "arguments.h"

namespace veskctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

int RunCommand(const Arguments& args);

// For the commands in files of their own. Fail prints "veskctl: MESSAGE" on
// stderr and returns kExitFailed; Print writes and flushes stdout; Connect
// waits up to `wait_seconds` for the service, null (with the reason said)
// when it does not appear.
int Fail(const std::string& message);
bool Print(const std::string& text);
std::shared_ptr<aidl::android::vesk::IVESKService> Connect(int wait_seconds);

}  // namespace veskctl
