/*
 * Gives the calling process its own mount tree and makes one directory show up at another path,
 * even where that path does not exist yet. The namespace step comes first, because the mounts made
 * later stay private only once propagation is off. Binding then looks for the deepest existing
 * directory of the target path, covers it with a tmpfs if parts are missing, puts the old entries
 * back and binds the source on top. Steps report through a bool and a failure text taken from
 * errno or an error_code, and the first failure ends the work.
 */
#include "private_mounts.h"

#include <android-base/unique_fd.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vesk::host {
namespace {

namespace fs = std::filesystem;

// Reads errno, so call it straight after the failed call; it returns false so that callers can
// return its result directly.
bool Fail(std::string* failure, const std::string& step) {
  *failure = step + ": " + strerror(errno);
  return false;
}

bool Bind(const std::string& from, const std::string& to, std::string* failure) {
  // MS_REC carries along mounts that lie beneath the source; a plain bind would show the bare
  // directories under them.
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) return true;
  return Fail(failure, "bind mount onto " + to);
}

// A mount point for an entry of this kind.
bool MakeLike(mode_t kind, const std::string& path) {
  if (S_ISDIR(kind)) return mkdir(path.c_str(), 0755) == 0;
  // A bind mount needs a directory on a directory and a non-directory on a non-directory, so an
  // empty regular file serves for the other kinds.
  return android::base::unique_fd(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644))
      .ok();
}

// Recreates `name` of the covered directory (reached through `covered`, a
// descriptor opened before the tmpfs hid it) inside the tmpfs at `dir`.
bool BindBack(const std::string& covered, const std::string& dir, const std::string& name,
              std::string* failure) {
  const std::string from = covered + "/" + name;
  const std::string to = dir + "/" + name;
  struct stat entry = {};
  if (lstat(from.c_str(), &entry) != 0) return Fail(failure, "lstat " + from);
  // mount() would follow a link, so the link itself is copied. Its text stays valid even when
  // relative, since the copy sits at the same path.
  if (S_ISLNK(entry.st_mode)) {
    char link[PATH_MAX] = {};
    const ssize_t length = readlink(from.c_str(), link, sizeof(link) - 1);
    if (length < 0) return Fail(failure, "readlink " + from);
    if (symlink(link, to.c_str()) != 0) return Fail(failure, "symlink " + to);
    return true;
  }
  if (!MakeLike(entry.st_mode, to)) return Fail(failure, "make " + to);
  return Bind(from, to, failure);
}

// Covers `dir` with a tmpfs that holds what `dir` held.
bool CoverKeepingEntries(const std::string& dir, std::string* failure) {
  // Listed before the mount, because afterwards the path shows the empty tmpfs.
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    names.push_back(it->path().filename());
  }
  if (error) {
    *failure = "list " + dir + ": " + error.message();
    return false;
  }
  // This descriptor keeps pointing at the underlying directory after the mount, and the
  // /proc/self/fd path below leads through it; it must stay open until the last entry is bound.
  const android::base::unique_fd covered(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!covered.ok()) return Fail(failure, "open " + dir);
  if (mount("veskdisplay", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755") !=
      0) {
    return Fail(failure, "mount a tmpfs on " + dir);
  }
  const std::string through = "/proc/self/fd/" + std::to_string(covered.get());
  for (const std::string& name : names) {
    if (!BindBack(through, dir, name, failure)) return false;
  }
  return true;
}

}  // namespace

bool EnterPrivateMountNamespace(std::string* failure) {
  if (unshare(CLONE_NEWNS) != 0) return Fail(failure, "unshare(CLONE_NEWNS)");
  // A new namespace inherits shared propagation, so without this later mounts could spread back to
  // the old one.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(failure, "make / private");
  }
  return true;
}

bool BindOnto(const std::string& source, const std::string& target, std::string* failure) {
  fs::path existing = target;
  std::error_code error;
  // With /sys/class present but no backlight directory in it,
  // /sys/class/backlight/panel0-backlight is shortened twice, to /sys/class. The walk stops at the
  // root at the latest.
  while (!fs::is_directory(existing, error) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  // A target that is already a directory needs no tmpfs and is bound over directly.
  if (existing != fs::path(target)) {
    if (!CoverKeepingEntries(existing, failure)) return false;
    fs::create_directories(target, error);
    if (error) {
      *failure = "make " + target + ": " + error.message();
      return false;
    }
  }
  return Bind(source, target, failure);
}

}  // namespace vesk::host
