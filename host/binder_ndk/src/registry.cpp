/*
 * Maps service names to Unix sockets in one per-user directory. Add takes a lock file for the
 * name, puts a listening socket in place and passes it to the thread pool; Check answers from this
 * process's own binders first, then from a live session, and otherwise connects anew. Wait repeats
 * Check whenever the directory changes. Each of them begins by having the directory vetted, and
 * mutex_ guards the maps that Add and Check share.
 */
#include "registry.h"

#define LOG_TAG "binder_ndk"

#include <fcntl.h>
#include <log/log.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vesk_binder/registry_check.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "remote_binder.h"
#include "session.h"
#include "thread_pool.h"

namespace vesk::binder {
namespace {

bool ValidName(const std::string& name) {
  // At most 63 characters. A slash would lead out of the directory, and a leading dot is kept for
  // Add's staging sockets.
  return !name.empty() && name.size() < 64 && name.find('/') == std::string::npos && name[0] != '.';
}

bool MakeAddress(const std::string& path, struct sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  // The terminator must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108 are
  // refused.
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Tried in order: the runtime directory, which counts for root as well, then /run for root, then a
// name under /tmp carrying the uid, such as /tmp/vesk-binder-1000.
std::string DefaultDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/vesk-binder";
  if (geteuid() == 0) return "/run/vesk-binder";
  return "/tmp/vesk-binder-" + std::to_string(geteuid());
}

// The holder of a name writes its pid into the lock file, so that a refused
// registration can say whom to end.
void NoteHolder(int lock_fd) {
  const std::string pid = std::to_string(getpid()) + "\n";
  // A failure costs only the pid in another process's message; the flock is what holds the name.
  if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, pid.data(), pid.size(), 0) < 0) {
    ALOGW("Cannot note this process in its name's lock file: %s", std::strerror(errno));
  }
}

// The pid noted by the holder; left out when the file names none, or a
// process that is gone (a holder that has not noted itself yet).
std::string HolderOf(int lock_fd) {
  char text[16] = {};
  const ssize_t got = pread(lock_fd, text, sizeof(text) - 1, 0);
  char* end = nullptr;
  const long pid = got > 0 ? std::strtol(text, &end, 10) : 0;
  // The newline shows the number was written whole: "1234\n" counts, "12" does not. Signal 0 only
  // probes for the process, and EPERM means it exists under another user.
  const bool named =
      pid > 0 && *end == '\n' && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  return named ? "pid " + std::to_string(pid) + ", a live process" : "a live process";
}

}  // namespace

// Returns the directory once it passes every test, else an empty string with the reason in *error;
// on success *error is left untouched.
std::string RegistryDirectory(DirectoryUse use, std::string* error) {
  const char* configured = std::getenv("VESK_BINDER_DIR");
  bool explicit_dir = configured != nullptr && *configured != '\0';
  std::string directory = explicit_dir ? configured : DefaultDirectory();
  const char* where = explicit_dir ? " (from $VESK_BINDER_DIR)" : "";
  // Only a server makes the directory: a client that made it would only hide
  // a mistyped path behind a wait for a name that never comes.
  if (use == DirectoryUse::kServe && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + directory + where + ": " + std::strerror(errno);
    return "";
  }
  // Whoever can write the directory can take names and lock files: only a
  // directory of ours that nobody else writes will do, set or default.
  struct stat info {};
  // lstat describes a link itself, which the symlink test below relies on; stat would report the
  // link's target. errno is saved at once because building the message could change it.
  const int failure = lstat(directory.c_str(), &info) == 0 ? 0 : errno;
  if (failure == ENOENT) {
    *error = directory + where +
             " does not exist: no service was ever registered there; start the daemon "
             "(scripts/run.sh), which creates it, or set $VESK_BINDER_DIR to the daemon's";
  } else if (failure != 0) {
    *error = "cannot examine " + directory + where + ": " + std::strerror(failure);
  } else if (S_ISLNK(info.st_mode)) {
    *error = directory + where + " is a symlink; point $VESK_BINDER_DIR at the real directory";
  } else if (!S_ISDIR(info.st_mode)) {
    *error = directory + where + " is not a directory; remove it or set $VESK_BINDER_DIR";
  } else if (info.st_uid != geteuid()) {
    *error = directory + where + " is owned by uid " + std::to_string(info.st_uid) +
             ", not by this user (uid " + std::to_string(geteuid()) +
             "); set $VESK_BINDER_DIR to a directory of this user's (mkdir -m 700 DIR)";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // For example 0775 is refused for its group write bit, while 0755 passes.
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *error = directory + where + " is writable by others (mode " + mode + "); run chmod 700 " +
             directory;
  } else {
    return directory;
  }
  return "";
}

std::string RegistryLookupProblem() {
  // Stays empty when the directory is usable, so an empty result means no problem.
  std::string error;
  RegistryDirectory(DirectoryUse::kLookUp, &error);
  return error;
}

Registry& Registry::Get() {
  // Never deleted, so threads still running while the process exits can go on using it.
  static Registry* registry = new Registry;
  return *registry;
}

void Registry::AbandonInChild() {
  static auto* parents = new std::map<std::string, ndk::SpAIBinder>;  // never destroyed
  // merge moves the map nodes themselves, so the binders moved keep their reference counts.
  parents->merge(local_);
  local_.clear();
  connected_.clear();
  // A forked child shares the parent's open lock files. Closing the child's descriptors leaves the
  // parent's locks in force, while keeping them would hold the names after the parent ends.
  name_locks_.clear();
}

binder_exception_t Registry::Add(AIBinder* binder, const char* name_in) {
  if (binder == nullptr || name_in == nullptr || !ValidName(name_in)) return EX_ILLEGAL_ARGUMENT;
  std::string name = name_in;
  std::string error;
  std::string directory = RegistryDirectory(DirectoryUse::kServe, &error);
  if (directory.empty()) {
    ALOGE("Cannot register %s: %s", name.c_str(), error.c_str());
    return EX_ILLEGAL_STATE;
  }
  std::string path = directory + "/" + name;
  std::string staging = directory + "/." + name + "." + std::to_string(getpid());
  struct sockaddr_un address;
  // The staging path is longer than the final one, so if it fits, the path that Connect later uses
  // fits too.
  if (!MakeAddress(staging, &address)) return EX_ILLEGAL_ARGUMENT;

  std::lock_guard<std::mutex> lock(mutex_);
  if (local_.count(name) != 0) return EX_ILLEGAL_STATE;
  std::string lock_path = path + ".lock";
  android::base::unique_fd name_lock(
      open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!name_lock.ok()) {
    ALOGE("Cannot register %s: cannot open %s: %s%s", name.c_str(), lock_path.c_str(),
          std::strerror(errno), errno == ELOOP ? " (a symlink; remove it)" : "");
    return EX_ILLEGAL_STATE;
  }
  // LOCK_NB refuses at once instead of waiting. The kernel drops the lock when its last descriptor
  // closes, so a crashed holder frees the name though the lock file remains.
  if (flock(name_lock.get(), LOCK_EX | LOCK_NB) != 0) {
    ALOGE(
        "Cannot register %s in %s: the name is held by %s; end that process or give this one "
        "another $VESK_BINDER_DIR",
        name.c_str(), directory.c_str(), HolderOf(name_lock.get()).c_str());
    return EX_ILLEGAL_STATE;
  }
  // Only after the lock is won, or a refused process would overwrite the holder's pid.
  NoteHolder(name_lock.get());
  android::base::unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // A socket file left by an earlier process with the same pid would make bind fail.
  unlink(staging.c_str());
  // Bound and listening under a staging name first, so the name appears
  // (rename, which also replaces a stale socket) only once it accepts.
  if (!listener.ok() ||
      bind(listener.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.get(), 128) != 0 || rename(staging.c_str(), path.c_str()) != 0) {
    ALOGE("Cannot register %s: %s", name.c_str(), std::strerror(errno));
    unlink(staging.c_str());
    return EX_ILLEGAL_STATE;
  }
  // SpAIBinder takes over a reference without adding one, so the caller's own reference needs this
  // extra count.
  AIBinder_incStrong(binder);
  ndk::SpAIBinder held(binder);
  if (!Process::Get().AddListener(std::move(listener), held)) {
    // The name lock is still held here, so the socket removed is this call's own.
    unlink(path.c_str());
    return EX_ILLEGAL_STATE;
  }
  local_[name] = held;
  // Keeps the descriptor open, and with it the claim on the name, after this call returns.
  name_locks_.push_back(std::move(name_lock));
  return EX_NONE;
}

// Check calls this with mutex_ held, which the write to connected_ needs. An empty binder means
// failure.
ndk::SpAIBinder Registry::Connect(const std::string& directory, const std::string& name) {
  struct sockaddr_un address;
  if (!MakeAddress(directory + "/" + name, &address)) return ndk::SpAIBinder();
  android::base::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return ndk::SpAIBinder();
  int result;
  do {
    result = connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  // A missing socket file and a stale one that nobody listens on both end here.
  if (result != 0) return ndk::SpAIBinder();
  std::shared_ptr<Session> session = Session::Make(std::move(fd), nullptr);
  connected_[name] = session;
  return session->RootProxy();
}

ndk::SpAIBinder Registry::Check(const char* name_in) {
  if (name_in == nullptr || !ValidName(name_in)) return ndk::SpAIBinder();
  std::string name = name_in;
  std::string error;
  std::string directory = RegistryDirectory(DirectoryUse::kLookUp, &error);
  std::lock_guard<std::mutex> lock(mutex_);
  auto local = local_.find(name);
  // Comes before the directory test, so binders registered in this process are found even if the
  // directory has since become unusable.
  if (local != local_.end()) return local->second;
  if (directory.empty()) {
    // Said once: a client that looks again and again would repeat it.
    if (error != last_lookup_error_) ALOGE("Cannot look up %s: %s", name.c_str(), error.c_str());
    last_lookup_error_ = error;
    return ndk::SpAIBinder();
  }
  // Forgetting the error lets the same problem be logged again if it returns after a good lookup.
  last_lookup_error_.clear();
  auto connected = connected_.find(name);
  if (connected != connected_.end()) {
    // The map does not keep sessions alive, so the session may be gone. A gone or closed session,
    // or a dead proxy, has its entry erased and a new connection made.
    std::shared_ptr<Session> session = connected->second.lock();
    if (session && !session->closed()) {
      ndk::SpAIBinder proxy = session->RootProxy();
      if (AIBinder_isAlive(proxy.get())) return proxy;
    }
    connected_.erase(connected);
  }
  return Connect(directory, name);
}

ndk::SpAIBinder Registry::Wait(const char* name) {
  std::string error;
  std::string directory = RegistryDirectory(DirectoryUse::kLookUp, &error);
  android::base::unique_fd watch(inotify_init1(IN_CLOEXEC));
  if (watch.ok() && !directory.empty()) {
    // Watching starts before the first Check, so a name appearing between Check and read leaves an
    // event queued and read returns at once. IN_MOVED_TO catches Add's final rename.
    inotify_add_watch(watch.get(), directory.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  for (;;) {
    ndk::SpAIBinder binder = Check(name);
    // Without a watch or a usable directory there is nothing to wait on, so the first Check's
    // result is returned even when empty.
    if (binder.get() != nullptr || !watch.ok() || directory.empty()) return binder;
    // Any change in the directory: look again.
    char events[4096];
    while (read(watch.get(), events, sizeof(events)) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace vesk::binder
