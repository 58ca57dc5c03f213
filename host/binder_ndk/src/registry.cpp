#include "registry.h"

#define LOG_TAG "binder_ndk"

#include <dirent.h>
#include <fcntl.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vesk_binder/registry_check.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "directory_watch.h"
#include "registry_own_entries.h"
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

// Where a registration binds its socket before the name appears.
std::string StagingPath(const std::string& directory, const std::string& name) {
  return directory + "/." + name + "." + std::to_string(getpid());
}

// Tried in order: the runtime directory, which counts for root as well, then /run for root, then a
// name under /tmp carrying the uid, such as /tmp/vesk-binder-1000.
std::string DefaultDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/vesk-binder";
  if (geteuid() == 0) return "/run/vesk-binder";
  return "/tmp/vesk-binder-" + std::to_string(geteuid());
}

// Whether the peer of a connected socket has hung up (or the socket failed),
// without waiting.
bool HungUp(int fd) {
  struct pollfd watch {
    fd, POLLRDHUP, 0
  };
  int ready;
  do {
    ready = poll(&watch, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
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

// The live process that the lock file names as its holder; 0 when it names
// none, or one that is gone (a holder that has not noted itself yet, or one
// that only checks the entry).
pid_t NotedHolder(int lock_fd) {
  char text[16] = {};
  const ssize_t got = pread(lock_fd, text, sizeof(text) - 1, 0);
  char* end = nullptr;
  const long pid = got > 0 ? std::strtol(text, &end, 10) : 0;
  const bool named =
      pid > 0 && *end == '\n' && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  return named ? static_cast<pid_t>(pid) : 0;
}

std::string HolderOf(int lock_fd) {
  const pid_t pid = NotedHolder(lock_fd);
  return pid != 0 ? "pid " + std::to_string(pid) + ", a live process" : "a live process";
}

// Whether the file open as `fd` is the one at `path` (not one removed or
// replaced since it was opened).
bool IsFileAt(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// A lock file is opened without following a symlink, and without blocking on
// a FIFO put in its place.
constexpr int kLockFileFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// How long a lookup waits for a service whose backlog of connections is full.
constexpr auto kConnectPatience = std::chrono::seconds(1);

// How long a registration waits for a name's lock that another holds: a
// checker of stale entries (below) holds it for a moment.
constexpr auto kTakeNameTime = std::chrono::seconds(1);

enum class NameLock { kTaken, kHeld, kFailed };

// Takes the name's lock file, made if missing: kHeld when another process
// still holds it after kTakeNameTime, kFailed (errno set) when it cannot be
// opened or locked. The pid noted in the file is not asked meanwhile: the
// holder of the moment may be a checker, and the noted pid, that of a gone
// registrant, may since have been given to an unrelated live process.
NameLock TakeNameLock(const std::string& lock_path, android::base::unique_fd* lock) {
  const auto deadline = std::chrono::steady_clock::now() + kTakeNameTime;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    lock->reset(open(lock_path.c_str(), O_CREAT | kLockFileFlags, 0600));
    if (!lock->ok()) return NameLock::kFailed;
    const bool taken = flock(lock->get(), LOCK_EX | LOCK_NB) == 0;
    if (!taken && errno != EWOULDBLOCK) return NameLock::kFailed;
    // A checker may have removed the file before it was locked here: only the
    // file at the path holds the name.
    if (taken && IsFileAt(lock->get(), lock_path)) return NameLock::kTaken;
    if (std::chrono::steady_clock::now() >= deadline) return NameLock::kHeld;
    // flock has no timed wait; a checker holds the lock for a moment, a
    // registered holder for good.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

// TakeNameLock for `name` in `directory`, with a line when it is refused.
bool TakeName(const std::string& directory, const std::string& name,
              android::base::unique_fd* lock) {
  const std::string lock_path = directory + "/" + name + ".lock";
  switch (TakeNameLock(lock_path, lock)) {
    case NameLock::kTaken:
      return true;
    case NameLock::kHeld:
      ALOGE(
          "Cannot register %s in %s: the name is held by %s; end that process or give this one "
          "another $VESK_BINDER_DIR",
          name.c_str(), directory.c_str(), HolderOf(lock->get()).c_str());
      return false;
    case NameLock::kFailed:
      break;
  }
  const int error = errno;
  ALOGE("Cannot register %s: cannot open %s: %s%s", name.c_str(), lock_path.c_str(),
        std::strerror(error), error == ELOOP ? " (a symlink; remove it)" : "");
  return false;
}

// Whether a connection to the socket at `path` is refused: nobody listens.
bool Refused(const std::string& path) {
  struct sockaddr_un address;
  if (!MakeAddress(path, &address)) return false;
  android::base::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return false;
  int result;
  do {
    result = connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  return result != 0 && errno == ECONNREFUSED;
}

// Removes the entry of `name` (its socket and lock file) if the process that
// registered it is gone: its socket refuses connections and nobody holds its
// lock. Checked and removed under that lock, so that a registrant taking the
// name meanwhile keeps what it makes. Left alone: a live holder's entry (a
// slow one too), an entry without a lock file (not made by a registration),
// and symlinks, which are never followed.
void RemoveIfDead(const std::string& directory, const std::string& name) {
  const std::string path = directory + "/" + name;
  const std::string lock_path = path + ".lock";
  android::base::unique_fd lock(open(lock_path.c_str(), kLockFileFlags));
  struct stat entry {};
  if (!lock.ok() || flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !IsFileAt(lock.get(), lock_path) ||
      lstat(path.c_str(), &entry) != 0 || !S_ISSOCK(entry.st_mode) || !Refused(path)) {
    return;
  }
  if (unlink(path.c_str()) != 0 || unlink(lock_path.c_str()) != 0) return;
  ALOGI("Removed %s from the registry: the process that registered it is gone", name.c_str());
}

// The registrant's pid in a staging socket's file name `.<name>.<pid>`, and
// the name; 0 when `entry` is not one.
pid_t StagingPid(const std::string& entry, std::string* name) {
  const size_t dot = entry.rfind('.');
  if (entry.empty() || entry[0] != '.' || dot == 0 || dot == std::string::npos) return 0;
  const std::string digits = entry.substr(dot + 1);
  // pid_max is at most 2^22: nine digits cannot overflow a pid_t.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  *name = entry.substr(1, dot - 1);
  return ValidName(*name) ? static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10)) : 0;
}

// Removes the staging socket `entry` of `name` if its registrant was killed
// before the name appeared: its pid is gone. A registrant binds there only
// while it holds the name's lock, so this checks and removes holding that
// lock too, and a new process given the same pid cannot be staging
// meanwhile. `held`: this process holds the name already. Left alone: a live
// pid's socket, a name whose lock another holds, a symlink, anything not a
// socket.
void RemoveStagingIfDead(const std::string& directory, const std::string& entry,
                         const std::string& name, pid_t pid, bool held) {
  const std::string path = directory + "/" + entry;
  const std::string lock_path = directory + "/" + name + ".lock";
  android::base::unique_fd lock;
  bool made_lock = false;
  if (!held) {
    lock.reset(open(lock_path.c_str(), O_CREAT | O_EXCL | kLockFileFlags, 0600));
    made_lock = lock.ok();
    if (!lock.ok() && errno == EEXIST) lock.reset(open(lock_path.c_str(), kLockFileFlags));
    if (!lock.ok() || flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
        !IsFileAt(lock.get(), lock_path)) {
      return;
    }
  }
  struct stat info {};
  const bool gone = kill(pid, 0) != 0 && errno == ESRCH;
  if (gone && lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
      unlink(path.c_str()) == 0) {
    ALOGI("Removed %s from the registry: the process that was registering %s is gone",
          entry.c_str(), name.c_str());
  }
  // A lock file made only for this check goes again, still locked: a
  // registrant that opened it meanwhile sees it gone and makes its own.
  if (made_lock) unlink(lock_path.c_str());
}

// What processes now gone left: the entries of names other than `own`, and
// the staging sockets of every name (`own` is held by this process).
void RemoveDeadEntries(const std::string& directory, const std::string& own) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
  if (dir == nullptr) return;
  std::vector<std::string> sockets;
  std::vector<std::string> staging;
  while (const struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    const bool maybe_socket = entry->d_type == DT_SOCK || entry->d_type == DT_UNKNOWN;
    if (!maybe_socket) continue;
    if (name[0] == '.') {
      staging.push_back(name);
    } else if (ValidName(name) && name != own) {
      sockets.push_back(name);
    }
  }
  dir.reset();
  for (const std::string& entry : staging) {
    std::string name;
    const pid_t pid = StagingPid(entry, &name);
    if (pid != 0) RemoveStagingIfDead(directory, entry, name, pid, name == own);
  }
  for (const std::string& name : sockets) RemoveIfDead(directory, name);
}

// $VESK_BINDER_DIR when set, else the user's default; `*explicit_dir` says which.
std::string ChosenDirectory(bool* explicit_dir) {
  const char* configured = std::getenv("VESK_BINDER_DIR");
  *explicit_dir = configured != nullptr && *configured != '\0';
  return *explicit_dir ? configured : DefaultDirectory();
}

}  // namespace

std::string RegistryDirectory(DirectoryUse use, std::string* error) {
  bool explicit_dir = false;
  std::string directory = ChosenDirectory(&explicit_dir);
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

bool RegistryDirectoryMissing() {
  bool explicit_dir = false;
  struct stat info {};
  return lstat(ChosenDirectory(&explicit_dir).c_str(), &info) != 0 && errno == ENOENT;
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
  struct sockaddr_un address;
  if (!MakeAddress(StagingPath(directory, name), &address)) return EX_ILLEGAL_ARGUMENT;
  {
    MutexLock lock(mutex_);
    if (local_.count(name) != 0) return EX_ILLEGAL_STATE;
  }
  // Taken outside mutex_: it may wait out a checker of the old entry, and
  // lookups go on meanwhile.
  android::base::unique_fd name_lock;
  if (!TakeName(directory, name, &name_lock)) return EX_ILLEGAL_STATE;
  {
    MutexLock lock(mutex_);
    const binder_exception_t result = Listen(binder, name, directory, std::move(name_lock));
    if (result != EX_NONE) return result;
  }
  // Holding a name, a daemon that starts again clears what gone processes left.
  RemoveDeadEntries(directory, name);
  return EX_NONE;
}

binder_exception_t Registry::Listen(AIBinder* binder, const std::string& name,
                                    const std::string& directory,
                                    android::base::unique_fd name_lock) {
  std::string path = directory + "/" + name;
  std::string staging = StagingPath(directory, name);
  struct sockaddr_un address;
  if (!MakeAddress(staging, &address)) return EX_ILLEGAL_ARGUMENT;
  NoteHolder(name_lock.get());
  // Before anything is made: a signal that ends the process from here on
  // finds all of it to remove.
  const OwnEntries::Id own = OwnEntries::Note(path, staging, directory + "/" + name + ".lock");
  android::base::unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  unlink(staging.c_str());
  // Bound and listening under a staging name first, so the name appears
  // (rename, which also replaces a stale socket) only once it accepts.
  if (!listener.ok() ||
      bind(listener.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.get(), 128) != 0 || rename(staging.c_str(), path.c_str()) != 0) {
    ALOGE("Cannot register %s: %s", name.c_str(), std::strerror(errno));
    unlink(staging.c_str());
    OwnEntries::Forget(own);
    return EX_ILLEGAL_STATE;
  }
  AIBinder_incStrong(binder);
  ndk::SpAIBinder held(binder);
  if (!Process::Get().AddListener(std::move(listener), held)) {
    unlink(path.c_str());
    OwnEntries::Forget(own);
    return EX_ILLEGAL_STATE;
  }
  local_[name] = held;
  name_locks_.push_back(std::move(name_lock));
  return EX_NONE;
}

ndk::SpAIBinder Registry::Connect(const std::string& directory, const std::string& name,
                                  bool* busy) {
  const std::string path = directory + "/" + name;
  struct sockaddr_un address;
  if (!MakeAddress(path, &address)) return ndk::SpAIBinder();
  android::base::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return ndk::SpAIBinder();
  // A Unix socket's connect does not wait for the listener when made
  // non-blocking: a full backlog answers EAGAIN, and is tried again here.
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  auto pause = std::chrono::microseconds(100);
  int result;
  for (;;) {
    result = connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    if (result == 0 || (errno != EINTR && errno != EAGAIN)) break;
    if (errno == EINTR) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      *busy = true;
      return ndk::SpAIBinder();
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(std::chrono::milliseconds(10)));
  }
  if (result != 0) {
    if (errno == ECONNREFUSED) RemoveIfDead(directory, name);
    return ndk::SpAIBinder();
  }
  // The session reads with blocking calls where it means to wait.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return ndk::SpAIBinder();

  MutexLock lock(mutex_);
  // Another thread may have connected meanwhile: one connection per name.
  auto connected = connected_.find(path);
  if (connected != connected_.end()) {
    std::shared_ptr<Session> session = connected->second.lock();
    if (session && !session->closed()) return session->RootProxy();
  }
  std::shared_ptr<Session> session = Session::Make(std::move(fd), nullptr);
  connected_[path] = session;
  return session->RootProxy();
}

ndk::SpAIBinder Registry::Check(const char* name) {
  bool busy = false;
  return Look(name, &busy);
}

ndk::SpAIBinder Registry::Look(const char* name_in, bool* busy) {
  if (name_in == nullptr || !ValidName(name_in)) return ndk::SpAIBinder();
  std::string name = name_in;
  std::string error;
  std::string directory = RegistryDirectory(DirectoryUse::kLookUp, &error);
  {
    MutexLock lock(mutex_);
    auto local = local_.find(name);
    if (local != local_.end()) return local->second;
    if (directory.empty()) {
      // Said once: a client that looks again and again would repeat it.
      if (error != last_lookup_error_) ALOGE("Cannot look up %s: %s", name.c_str(), error.c_str());
      last_lookup_error_ = error;
      return ndk::SpAIBinder();
    }
    last_lookup_error_.clear();
    auto connected = connected_.find(directory + "/" + name);
    if (connected != connected_.end()) {
      std::shared_ptr<Session> session = connected->second.lock();
      // The pool may not have read a hang-up yet (input parked after calls
      // back to back waits for its next tick): the socket is asked directly.
      if (session && !session->closed() && !HungUp(session->fd())) {
        ndk::SpAIBinder proxy = session->RootProxy();
        if (AIBinder_isAlive(proxy.get())) return proxy;
      }
      connected_.erase(connected);
    }
  }
  return Connect(directory, name, busy);
}

ndk::SpAIBinder Registry::Wait(const char* name) {
  std::string error;
  std::string directory = RegistryDirectory(DirectoryUse::kLookUp, &error);
  if (directory.empty() || name == nullptr || !ValidName(name)) return Check(name);
  // Watched before the first look, so that a registration after it is seen.
  DirectoryWatch watch(directory, name);
  for (;;) {
    bool busy = false;
    ndk::SpAIBinder binder = Look(name, &busy);
    if (binder.get() != nullptr) return binder;
    // Registered but not accepting: no change of the directory would say
    // when it does, so it is asked again.
    if (busy) continue;
    if (!watch.WaitForChange()) {
      ALOGE("Cannot wait for %s: the watch of %s failed", name, directory.c_str());
      return Check(name);
    }
  }
}

}  // namespace vesk::binder
