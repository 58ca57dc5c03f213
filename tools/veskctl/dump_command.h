// veskctl dump: the daemon's state through the binder dump transaction, as
// the platform's dump tool reads it.
//
//   veskctl dump                 // text, in sections
//   veskctl --json dump          // one JSON object, as the daemon writes it
//   veskctl dump --watch         // redrawn once a second until Ctrl-C
//
// Returns the exit status: 1 when the service cannot be reached or its dump
// fails (a daemon gone while watching, too).
#pragma once

#include "arguments.h"

namespace veskctl {

int Dump(const Arguments& args);

}  // namespace veskctl
