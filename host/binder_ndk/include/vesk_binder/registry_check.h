// Host only: whether this process can look services up at all.
//
//   std::string problem = vesk::binder::RegistryLookupProblem();
//   if (!problem.empty()) { fprintf(stderr, "%s\n", problem.c_str()); exit(1); }
//
// A lookup (AServiceManager_checkService) that cannot work because of the
// registry directory answers null, as for a name nobody serves; a client that
// would wait for the name asks here first, since waiting cannot mend these,
// but for a directory that a server has yet to make.
// Thread-safe; never creates the directory.
#pragma once

#include <string>

namespace vesk::binder {

// Empty when the registry directory can be used; else one line naming the
// directory, what is wrong with it (missing, not a directory, a symlink,
// another user's, writable by others) and what to do.
std::string RegistryLookupProblem();

// Whether the registry directory does not exist (yet): the one problem that
// waiting can mend, since a server makes the directory when it registers.
bool RegistryDirectoryMissing();

}  // namespace vesk::binder
