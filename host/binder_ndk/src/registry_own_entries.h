// The registry entries of this process, written down where a signal handler
// can remove them (RemoveOwnRegistryEntries): fixed storage, the paths copied
// when a name's lock is taken.
//
//   const OwnEntries::Id own = OwnEntries::Note(socket, staging, lock);
//   ...
//   OwnEntries::Forget(own);  // the registration failed: the name is free again
//
// Thread-safe and lock-free.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::binder {

class OwnEntries {
 public:
  using Id = size_t;
  static constexpr Id kNone = static_cast<Id>(-1);
  // Notes the paths of a name this process holds (their files may not exist
  // yet). kNone, after a WARN line, when no more fit: those are left behind
  // by a signal, for the next lookup to find stale.
  static Id Note(const std::string& socket, const std::string& staging, const std::string& lock);
  // The name is not this process's after all: never removed by it.
  static void Forget(Id id);
};

}  // namespace vesk::binder
