// The error line of a binder connection that ends for something its peer did,
// rate-limited for the whole process: a peer can open connections faster than
// anyone reads logs. The first lines of a period go out in full; past them the
// lines are counted, and the count goes out when the period ends.
//
//   LogConnectionError(peer_pid, "bad frame magic or version");
//   FlushConnectionErrors();   // from a periodic tick: reports what was counted
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace vesk::binder {

constexpr size_t kConnectionErrorLinesPerPeriod = 16;
constexpr std::chrono::seconds kConnectionErrorPeriod{10};

// True when the line was counted: a later flush must report it.
bool LogConnectionError(pid_t peer_pid, const char* reason);
// True while this period has counted lines still to report.
bool FlushConnectionErrors();

}  // namespace vesk::binder
