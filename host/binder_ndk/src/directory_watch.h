// DirectoryWatch: waits for a name to appear in a directory known by its
// path, also while the directory is removed and made again at that path.
//
//   DirectoryWatch watch(directory, "veskservice");
//   while (!Found()) {
//     if (!watch.WaitForChange()) break;  // the watch failed
//   }
//
// An inotify descriptor of its own watches the directory; once it goes
// (removed or moved away), the deepest ancestor of the path that exists is
// watched instead, for the next component of the path, until the directory
// is there again. Symlinks are not followed into. One thread at a time.
#pragma once

#include <android-base/unique_fd.h>

#include <string>

namespace vesk::binder {

class DirectoryWatch {
 public:
  DirectoryWatch(std::string directory, std::string name);
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // False when inotify could not be had: WaitForChange would fail.
  bool ok() const { return inotify_.ok(); }
  // Blocks until the name may have appeared: it was made in or moved into
  // the directory, the directory's mode or owner changed, the events
  // overflowed, or the directory is back after it went. False when the
  // watch failed.
  bool WaitForChange();

 private:
  // Watches the directory (true), or, while it does not exist, the deepest
  // ancestor that does (false).
  bool Rewatch();
  void DropAncestor();
  // Reads one batch of events; `changed` set when the caller should look.
  bool ReadEvents(bool* changed);

  android::base::unique_fd inotify_;
  const std::string directory_;
  const std::string name_;
  int watch_ = -1;           // on the directory, while it exists
  int ancestor_watch_ = -1;  // on an ancestor, while the directory does not exist
  std::string awaited_;      // the component the ancestor waits for
};

}  // namespace vesk::binder
