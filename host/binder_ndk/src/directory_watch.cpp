#include "directory_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vesk::binder {
namespace {

// The directory itself is never a symlink (the registry refuses one), so its
// watch does not follow one; ancestors are the system's and may be.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR;
constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// Rounds of looking again when the path changes while an ancestor's watch is
// set up: each needs someone to make or remove a directory meanwhile.
constexpr int kMaxRewatchRounds = 64;

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return WithoutTrailingSlashes(path.substr(0, slash));
}

std::string Base(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DirectoryWatch::DirectoryWatch(std::string directory, std::string name)
    : inotify_(inotify_init1(IN_CLOEXEC)),
      directory_(WithoutTrailingSlashes(std::move(directory))),
      name_(std::move(name)) {
  if (inotify_.ok() && !Rewatch() && ancestor_watch_ < 0) inotify_.reset();
}

void DirectoryWatch::DropAncestor() {
  if (ancestor_watch_ >= 0) inotify_rm_watch(inotify_.get(), ancestor_watch_);
  ancestor_watch_ = -1;
  awaited_.clear();
}

bool DirectoryWatch::Rewatch() {
  for (int round = 0; round < kMaxRewatchRounds; ++round) {
    DropAncestor();
    watch_ = inotify_add_watch(inotify_.get(), directory_.c_str(), kDirectoryEvents);
    if (watch_ >= 0) return true;
    std::string missing = directory_;
    for (;;) {
      const std::string parent = Parent(missing);
      ancestor_watch_ = inotify_add_watch(inotify_.get(), parent.c_str(), kAncestorEvents);
      if (ancestor_watch_ >= 0) {
        awaited_ = Base(missing);
        break;
      }
      if (parent == missing) return false;  // not even "/" or "." can be watched
      missing = parent;
    }
    // Made before the ancestor's watch began, its event is lost: look again.
    // Anything else in its place is waited out (its removal and a directory
    // made there are seen).
    struct stat info {};
    if (lstat(missing.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  DropAncestor();
  return false;
}

bool DirectoryWatch::ReadEvents(bool* changed) {
  alignas(struct inotify_event) char buffer[4096];
  ssize_t got;
  do {
    got = read(inotify_.get(), buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  bool gone = false;
  bool look_again = false;
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
    const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    const char* name = event->len > 0 ? event->name : "";
    if ((event->mask & IN_Q_OVERFLOW) != 0) {
      *changed = true;
      look_again |= watch_ < 0;
    } else if (watch_ >= 0 && event->wd == watch_) {
      if ((event->mask & kGone) != 0) {
        gone = true;
      } else if (event->len == 0 ? (event->mask & IN_ATTRIB) != 0 : name_ == name) {
        *changed = true;
      }
    } else if (ancestor_watch_ >= 0 && event->wd == ancestor_watch_) {
      look_again |= (event->mask & kGone) != 0 || awaited_ == name;
    }
  }
  if (gone) {
    // Moved away, the old watch would follow the directory to its new place.
    inotify_rm_watch(inotify_.get(), watch_);
    watch_ = -1;
    look_again = true;
  }
  if (look_again) {
    if (Rewatch()) {
      *changed = true;  // the directory at the path may be a new one
    } else if (ancestor_watch_ < 0) {
      return false;
    }
  }
  return true;
}

bool DirectoryWatch::WaitForChange() {
  if (!inotify_.ok()) return false;
  for (;;) {
    bool changed = false;
    if (!ReadEvents(&changed)) return false;
    if (changed) return true;
  }
}

}  // namespace vesk::binder
