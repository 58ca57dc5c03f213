// veskctl stream: events of one or more modes as the daemon delivers them,
// one line each, the mode first, in the order they arrive.
//
//   veskctl stream als --count 5          // five fresh ALS readings
//   veskctl --json stream all             // every mode the device has, until Ctrl-C
//
// Each mode has a handle, a callback, a fresh-reading filter and a count of
// its own; a mode that reached its count is disabled at once. Ctrl-C or
// SIGTERM disables and closes every handle and gives 128 + the signal.
// Returns the exit status.
#pragma once

#include "arguments.h"

namespace veskctl {

int Stream(const Arguments& args);

}  // namespace veskctl
