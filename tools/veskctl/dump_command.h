// veskctl dump: the daemon's state through the binder dump transaction, as
// the platform's dump tool reads it.
//
//   veskctl dump                 // text, in sections
//   veskctl --json dump          // one JSON object, as the daemon writes it
//   veskctl dump --watch         // redrawn once a second until Ctrl-C
//
// Only "-h" and "--json" are passed to the daemon's dump; other words are
// named on stderr and left out. Returns the exit status: 1 when the service
// cannot be reached, its dump fails (a daemon gone while watching, too) or
// it answers "busy" (--watch shows that and goes on); 128 + the signal when
// Ctrl-C or SIGTERM ends --watch.
#pragma once

#include "arguments.h"

namespace veskctl {

int Dump(const Arguments& args);

}  // namespace veskctl
