// Lookups across processes when services come and go: a lookup after its
// service was killed, a waiter whose registry directory is removed and made
// again, and the entries that gone processes leave in the directory.
#include <android-base/unique_fd.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vesk_binder/registry_exit.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "test_services.h"

namespace {

using ndk::SpAIBinder;
using vesk::binder::test::Helper;
using vesk::binder::test::RegistryDir;
using vesk::binder::test::Served;
using vesk::binder::test::TestControl;
using vesk::binder::test::UniqueName;

std::string Entry(const std::string& name) { return RegistryDir() + "/" + name; }

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// What /proc shows has no event to wait on: it is polled, with a generous bound.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether an inotify descriptor of `pid` watches the inode of `path`.
bool WatchedByInotify(pid_t pid, const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  std::ostringstream inode;
  inode << "ino:" << std::hex << info.st_ino << " ";
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error).string() != "anon_inode:inotify") continue;
    std::ifstream info_file(proc + "/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info_file, line);) {
      if (line.find(inode.str()) != std::string::npos) return true;
    }
  }
  return false;
}

// A socket file that nobody listens on: connections to it are refused.
void DeadSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

void EmptyFile(const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }

// A pid that no process has any more: a child's, reaped.
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
  return child;
}

// Where a registrant `pid` binds before its name appears.
std::string Staging(const std::string& name, pid_t pid) {
  return Entry("." + name + "." + std::to_string(pid));
}

// A registration in this process, which also clears dead entries of others.
void RegisterAnother() {
  static std::vector<std::shared_ptr<TestControl>> kept;  // registered for good
  kept.push_back(ndk::SharedRefBase::make<TestControl>());
  ASSERT_EQ(AServiceManager_addService(kept.back()->asBinder().get(), UniqueName("next").c_str()),
            EX_NONE);
}

// ---- A lookup after its service died ----

// A client calls back to back and keeps its proxy; the daemon is killed and
// reaped, and another starts. Right after the reaping, the client's input may
// still be parked, its session not yet closed: no lookup may give the old proxy.
TEST(Lookup, AfterItsServiceIsKilledNoLookupGivesTheDeadProxy) {
  struct Case {
    const char* lookup;
    AIBinder* (*find)(const char*);
    bool waits;
  };
  const Case cases[] = {
      {"checkService", AServiceManager_checkService, false},
      {"getService", AServiceManager_getService, false},
      {"waitForService", AServiceManager_waitForService, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookup);
    const std::string name = UniqueName("restarted");
    auto daemon = std::make_unique<Served>(name);
    SpAIBinder old_proxy = daemon->service->asBinder();
    int32_t handle = 0;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(daemon->service->Open(1, &handle).isOk());
      ASSERT_TRUE(daemon->service->Close(handle).isOk());
    }
    daemon->helper.Kill(SIGKILL);  // and reaped
    SpAIBinder found;
    std::thread lookup([&] { found.set(c.find(name.c_str())); });
    if (!c.waits) {
      lookup.join();
      EXPECT_EQ(found.get(), nullptr) << "nothing live serves the name";
    }
    daemon = std::make_unique<Served>(name);
    if (c.waits) {
      lookup.join();
    } else {
      found.set(c.find(name.c_str()));
    }
    ASSERT_NE(found.get(), nullptr);
    EXPECT_NE(found.get(), old_proxy.get());
    EXPECT_EQ(found.get(), daemon->service->asBinder().get());
    EXPECT_EQ(AIBinder_ping(found.get()), STATUS_OK);
  }
}

// A service that stops accepting (stopped, its backlog full) is only slow: a
// lookup gives up on it after a bounded wait without holding up the
// process's other lookups, a waiter keeps asking, and both find it once it
// accepts again.
TEST(Lookup, AServiceWithAFullBacklogHoldsUpNoLookupForLong) {
  const std::string name = UniqueName("backlogged");
  Helper stopped("register", name);
  ASSERT_EQ(stopped.ReadLine(), "ok");
  stopped.Kill(SIGSTOP);
  std::vector<android::base::unique_fd> queued;  // fill its backlog
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, Entry(name).c_str());
  for (;;) {
    android::base::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued.push_back(std::move(fd));
    ASSERT_LT(queued.size(), 100000u);
  }
  Served live;
  // Detached with shared results: a lookup that blocks would hang the test.
  auto checked = std::make_shared<std::promise<SpAIBinder>>();
  auto waited = std::make_shared<std::promise<SpAIBinder>>();
  std::future<SpAIBinder> check_result = checked->get_future();
  std::future<SpAIBinder> wait_result = waited->get_future();
  std::thread([checked, name] {
    checked->set_value(SpAIBinder(AServiceManager_checkService(name.c_str())));
  }).detach();
  std::thread([waited, name] {
    waited->set_value(SpAIBinder(AServiceManager_waitForService(name.c_str())));
  }).detach();
  SpAIBinder other(AServiceManager_checkService(live.name.c_str()));
  EXPECT_EQ(AIBinder_ping(other.get()), STATUS_OK) << "another service's lookup goes on";
  ASSERT_EQ(check_result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a lookup waits for a service that does not accept";
  EXPECT_EQ(check_result.get().get(), nullptr);
  EXPECT_TRUE(Exists(Entry(name))) << "a slow service is not a dead one";
  stopped.Kill(SIGCONT);
  ASSERT_EQ(wait_result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the waiter did not find the service once it accepted";
  SpAIBinder found = wait_result.get();
  EXPECT_EQ(AIBinder_ping(found.get()), STATUS_OK);
}

// ---- A waiter whose directory moves ----

TEST(Wait, AWaiterFindsTheServiceInADirectoryMadeAgainAtItsPath) {
  const std::string parent = RegistryDir() + "/" + UniqueName("outer");
  const std::string dir = parent + "/registry";
  ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  setenv("VESK_BINDER_DIR", dir.c_str(), 1);
  const std::string name = UniqueName("moved");
  // Shared with the waiter, which a failure leaves blocked.
  // Detached: a waiter that fails hangs, and the process ends with the test.
  auto result = std::make_shared<std::promise<SpAIBinder>>();
  std::future<SpAIBinder> found = result->get_future();
  std::thread([result, name] {
    result->set_value(SpAIBinder(AServiceManager_waitForService(name.c_str())));
  }).detach();
  ASSERT_TRUE(Eventually([&] { return WatchedByInotify(getpid(), dir); }));
  std::filesystem::remove_all(dir);
  // It notices, and watches for the directory to come back.
  const bool watches_parent = Eventually([&] { return WatchedByInotify(getpid(), parent); });
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Served daemon(name);
  EXPECT_TRUE(watches_parent);
  ASSERT_EQ(found.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the waiter did not find the service";
  EXPECT_EQ(found.get().get(), daemon.service->asBinder().get());
  setenv("VESK_BINDER_DIR", RegistryDir().c_str(), 1);
}

// ---- Entries of processes that are gone ----

TEST(StaleEntries, ADeadServicesEntriesGoWithALookupOfTheNameOrAnyRegistration) {
  const std::string name = UniqueName("gone");
  const std::string control = name + "_ctl";
  {
    Served daemon(name);
    daemon.helper.Kill(SIGKILL);
  }
  for (const std::string& entry : {name, name + ".lock", control, control + ".lock"}) {
    ASSERT_TRUE(Exists(Entry(entry))) << entry;
  }
  vesk::host::LogCapture logs;
  EXPECT_EQ(SpAIBinder(AServiceManager_checkService(name.c_str())).get(), nullptr);
  EXPECT_FALSE(Exists(Entry(name)));
  EXPECT_FALSE(Exists(Entry(name + ".lock")));
  EXPECT_TRUE(Exists(Entry(control))) << "not looked up";
  RegisterAnother();
  EXPECT_FALSE(Exists(Entry(control)));
  EXPECT_FALSE(Exists(Entry(control + ".lock")));
  EXPECT_EQ(logs.Count(ANDROID_LOG_INFO, "binder_ndk",
                       "Removed " + control +
                           " from the registry: the process that registered it is gone"),
            1u);
}

// What is not known to be dead stays, however it answers.
TEST(StaleEntries, WhatIsNotKnownDeadIsLeftAlone) {
  // Not an entry: lookups and registrations look at the directory's own files.
  const std::string outside = RegistryDir() + "/" + UniqueName("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  std::unique_ptr<Helper> stopped;
  std::string stopped_name;
  android::base::unique_fd held_lock;
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(const std::string&)> make;  // the paths to keep
    bool found;  // the lookup finds a service
  };
  const Case cases[] = {
      {"a live service that does not accept (stopped)",
       [&](const std::string& name) -> std::vector<std::string> {
         stopped_name = name;
         stopped = std::make_unique<Helper>("register", name);
         EXPECT_EQ(stopped->ReadLine(), "ok");
         stopped->Kill(SIGSTOP);
         return {Entry(name), Entry(name + ".lock")};
       },
       true},
      {"a name a live process holds, its socket refusing",
       [&](const std::string& name) -> std::vector<std::string> {
         DeadSocket(Entry(name));
         EmptyFile(Entry(name + ".lock"));
         held_lock.reset(open(Entry(name + ".lock").c_str(), O_RDWR | O_CLOEXEC));
         EXPECT_EQ(flock(held_lock.get(), LOCK_EX | LOCK_NB), 0);
         return {Entry(name), Entry(name + ".lock")};
       },
       false},
      {"a socket without a lock file (not a registration's)",
       [&](const std::string& name) -> std::vector<std::string> {
         DeadSocket(Entry(name));
         return {Entry(name)};
       },
       false},
      {"a symlink to a dead socket",
       [&](const std::string& name) -> std::vector<std::string> {
         const std::string target = outside + "/" + name;
         DeadSocket(target);
         EXPECT_EQ(symlink(target.c_str(), Entry(name).c_str()), 0);
         EmptyFile(Entry(name + ".lock"));
         return {Entry(name), Entry(name + ".lock"), target};
       },
       false},
      {"a lock file that is a symlink",
       [&](const std::string& name) -> std::vector<std::string> {
         const std::string target = outside + "/" + name + ".lock";
         EmptyFile(target);
         DeadSocket(Entry(name));
         EXPECT_EQ(symlink(target.c_str(), Entry(name + ".lock").c_str()), 0);
         return {Entry(name), Entry(name + ".lock"), target};
       },
       false},
  };
  vesk::host::LogCapture logs;  // the refused and failed connections' lines
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("kept");
    const std::vector<std::string> kept = c.make(name);
    SpAIBinder found(AServiceManager_checkService(name.c_str()));
    EXPECT_EQ(found.get() != nullptr, c.found);
    RegisterAnother();
    for (const std::string& path : kept) EXPECT_TRUE(Exists(path)) << path;
  }
  // The slow one was only slow: its connection made while it was stopped serves.
  stopped->Kill(SIGCONT);
  SpAIBinder slow(AServiceManager_checkService(stopped_name.c_str()));
  EXPECT_EQ(AIBinder_ping(slow.get()), STATUS_OK);
}

// A registrant killed between binding its staging socket and renaming it
// onto the name leaves the socket behind; the next registration removes it
// only once its pid is gone.
TEST(StaleEntries, ALeftoverStagingSocketGoesOnceItsRegistrantIsGone) {
  const pid_t gone = GonePid();
  const std::string outside = RegistryDir() + "/" + UniqueName("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  android::base::unique_fd held_lock;
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> make;  // the staging path
    bool removed;
    bool lock_file;  // the name has one, before and after
  };
  const Case cases[] = {
      {"a gone pid's socket",
       [&](const std::string& name) {
         DeadSocket(Staging(name, gone));
         return Staging(name, gone);
       },
       true, false},
      {"a live pid's socket",
       [&](const std::string& name) {
         DeadSocket(Staging(name, getppid()));
         return Staging(name, getppid());
       },
       false, false},
      {"a symlink to a socket",
       [&](const std::string& name) {
         const std::string target = outside + "/" + name;
         DeadSocket(target);
         EXPECT_EQ(symlink(target.c_str(), Staging(name, gone).c_str()), 0);
         return Staging(name, gone);
       },
       false, false},
      {"a file that is not a socket",
       [&](const std::string& name) {
         EmptyFile(Staging(name, gone));
         return Staging(name, gone);
       },
       false, false},
      // Only the name's holder binds there: this one may be a new process
      // given the gone pid.
      {"a gone pid's socket of a name a live process holds",
       [&](const std::string& name) {
         DeadSocket(Staging(name, gone));
         EmptyFile(Entry(name + ".lock"));
         held_lock.reset(open(Entry(name + ".lock").c_str(), O_RDWR | O_CLOEXEC));
         EXPECT_EQ(flock(held_lock.get(), LOCK_EX | LOCK_NB), 0);
         return Staging(name, gone);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("staged");
    const std::string staging = c.make(name);
    vesk::host::LogCapture logs;
    RegisterAnother();
    EXPECT_EQ(Exists(staging), !c.removed);
    EXPECT_EQ(Exists(Entry(name + ".lock")), c.lock_file);
    EXPECT_EQ(logs.Count(ANDROID_LOG_INFO, "binder_ndk",
                         "Removed " + staging.substr(RegistryDir().size() + 1) +
                             " from the registry: the process that was registering " + name +
                             " is gone"),
              c.removed ? 1u : 0u);
  }
  // The usual case: the killed registrant's name registered again.
  const std::string name = UniqueName("restarted");
  DeadSocket(Staging(name, gone));
  auto service = ndk::SharedRefBase::make<TestControl>();
  ASSERT_EQ(AServiceManager_addService(service->asBinder().get(), name.c_str()), EX_NONE);
  EXPECT_FALSE(Exists(Staging(name, gone)));
  EXPECT_NE(SpAIBinder(AServiceManager_checkService(name.c_str())).get(), nullptr);
}

// Blocks until some process opens `path` (watched from the call on), or 20 s.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN), 0) << std::strerror(errno);
  }
  bool WaitForOpen() {
    struct pollfd ready {
      fd_.get(), POLLIN, 0
    };
    if (poll(&ready, 1, 20000) != 1) return false;
    char events[4096];
    return read(fd_.get(), events, sizeof(events)) > 0;
  }

 private:
  android::base::unique_fd fd_;
};

// A checker of a stale entry holds its lock for a moment; a daemon that
// registers the name meanwhile waits for it instead of giving up, also when
// the pid that the lock file notes has since been given to an unrelated live
// process (pid 1 here).
TEST(StaleEntries, ARegistrationWaitsOutACheckerOfTheOldEntry) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "the noted pid reused by a live process" : "the noted pid gone");
    const std::string name = UniqueName("contended");
    {
      Helper gone("register", name);
      ASSERT_EQ(gone.ReadLine(), "ok");
    }  // killed: its lock file names a dead process
    const std::string lock_path = Entry(name + ".lock");
    android::base::unique_fd checker(open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(checker.get(), LOCK_EX | LOCK_NB), 0);
    if (reused) {
      ASSERT_EQ(ftruncate(checker.get(), 0), 0);
      ASSERT_EQ(pwrite(checker.get(), "1\n", 2, 0), 2);
    }
    OpenWatch tried(lock_path);
    Helper daemon("register", name);
    // Released once the daemon tries the lock.
    EXPECT_TRUE(tried.WaitForOpen());
    checker.reset();
    EXPECT_EQ(daemon.ReadLine(), "ok");
    EXPECT_NE(SpAIBinder(AServiceManager_checkService(name.c_str())).get(), nullptr);
  }
}

// ---- Entries removed by a process that a signal ends ----

// What a signal handler's call removes: this process's own entries, nothing
// of another process's, and nothing of its parent's in a forked child; the
// name is then free for another registrant at once.
TEST(OwnEntries, RemovedForThisProcessAloneAndNotByAForkedChild) {
  const std::string own = UniqueName("own");
  auto service = ndk::SharedRefBase::make<TestControl>();
  ASSERT_EQ(AServiceManager_addService(service->asBinder().get(), own.c_str()), EX_NONE);
  Served other;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    vesk::binder::RemoveOwnRegistryEntries();
    _exit(0);
  }
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(Exists(Entry(own))) << "removed by a forked child";
  EXPECT_TRUE(Exists(Entry(own + ".lock")));

  vesk::binder::RemoveOwnRegistryEntries();
  EXPECT_FALSE(Exists(Entry(own)));
  EXPECT_FALSE(Exists(Entry(own + ".lock")));
  EXPECT_TRUE(Exists(Entry(other.name)));
  EXPECT_TRUE(Exists(Entry(other.name + ".lock")));
  Helper next("register", own);
  EXPECT_EQ(next.ReadLine(), "ok");
}

}  // namespace
