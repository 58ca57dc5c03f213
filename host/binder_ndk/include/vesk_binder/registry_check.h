// Host only: whether this process can look services up at all.
//
//   std::string problem = vesk::binder::RegistryLookupProblem();
//   if (!problem.empty()) { fprintf(stderr, "%s\n", problem.c_str()); exit(1); }
//
// A lookup (AServiceManager_checkService) that cannot work because of the
// registry directory answers null, as for a name nobody serves; a client that
// would wait for the name asks here first, since waiting cannot mend these.
// Thread-safe; never creates the directory.
#pragma once

#include <string>

namespace vesk::binder {

// Empty when the registry directory can be used; else one line naming the
// directory, what is wrong with it (missing, not a directory, a symlink,
// another user's, writable by others) and what to do.
std::string RegistryLookupProblem();

}  // namespace vesk::binder
