// veskctl's commands against the running daemon.
//
//   Arguments args;  // from ParseArguments
//   return RunCommand(args);  // the process's exit status
//
// Output goes to stdout, messages (waiting, refusals with their meaning) to
// stderr, one line each. Exit status: the table of veskctl's help (0 done,
// 1 failure, 2 usage, 128 + the signal when Ctrl-C or SIGTERM ends a stream
// or dump --watch). A reader of stdout that goes away (EPIPE; SIGPIPE is
// ignored by main) ends a command quietly, as done.
#pragma once

#include <aidl/android/vesk/IVESKService.h>

#include <memory>
#include <string>

#include "arguments.h"

namespace veskctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// The shell's status for a process ended by a signal: 130 for Ctrl-C.
inline constexpr int kExitSignalBase = 128;

int RunCommand(const Arguments& args);

// How a write to stdout went: kClosed when its reader went away.
enum class Output { kWritten, kClosed, kFailed };

// For the commands in files of their own. Fail prints "veskctl: MESSAGE" on
// stderr and returns kExitFailed; Write writes and flushes stdout, saying on
// stderr why it failed (but not for a reader gone); ExitAfter is the status
// a command ends with after its last write. Connect waits up to
// `wait_seconds` for the service, null (with the reason said) when it does
// not appear or `stop_fd` (when not -1) becomes readable first.
int Fail(const std::string& message);
Output Write(const std::string& text);
int ExitAfter(Output output);
std::shared_ptr<aidl::android::vesk::IVESKService> Connect(int wait_seconds, int stop_fd = -1);

}  // namespace veskctl
