// Clients as processes that die: the service, registered in this process,
// hears of a death through the callback's death link and of an opener that
// left no link when its table is full.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "registered_service.h"
#include "service_fixture.h"

extern char** environ;

namespace android::vesk::binder {
namespace {

using namespace ::android::vesk::binder::test;  // NOLINT: the fixture's names

class ServiceEnvironment : public RegisteredService {
 public:
  ServiceEnvironment() : RegisteredService("vesk-client-death-test") {}
};
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// Starts `args` with its stdout on a pipe; returns its pid and its first line.
pid_t SpawnReadingFirstLine(const std::vector<std::string>& args, std::string* line) {
  int out[2];
  EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char text[256] = {};
  if (fgets(text, sizeof(text), in) != nullptr) *line = text;
  fclose(in);
  return pid;
}

// A client process; killed and reaped when it goes.
class ClientProcess {
 public:
  // The test client with its handles.
  ClientProcess(int mode, int count, int period, bool callback) {
    std::string line;
    pid_ = SpawnReadingFirstLine({VESK_TEST_CLIENT, std::to_string(mode), std::to_string(count),
                                  std::to_string(period), callback ? "1" : "0"},
                                 &line);
    std::istringstream words(line);
    std::string word;
    words >> word;
    for (int32_t handle; words >> handle;) handles_.push_back(handle);
    EXPECT_EQ(static_cast<size_t>(count), handles_.size()) << "the client did not start";
  }
  // The storm client, once it holds the service.
  explicit ClientProcess(unsigned seed) {
    std::string line;
    pid_ = SpawnReadingFirstLine({VESK_STORM_CLIENT, std::to_string(seed)}, &line);
    EXPECT_EQ("started\n", line);
  }
  ~ClientProcess() { Kill(); }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // Kills and reaps it, as the system would.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Kills it and leaves it a zombie until Kill() or destruction reaps it.
  void KillLeavingZombie() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  const std::vector<int32_t>& handles() const { return handles_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::vector<int32_t> handles_;
};

class ClientDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    client_ = ndk::SharedRefBase::make<aidl::android::vesk::BpVESKService>(
        ServiceEnvironment::service_->asBinder());
  }
  void TearDown() override {
    for (int32_t handle : own_) EXPECT_TRUE(client_->Close(handle).isOk());
  }

  int32_t Open(int32_t mode) {
    int32_t handle = 0;
    EXPECT_TRUE(client_->Open(mode, &handle).isOk());
    if (IsHandle(handle)) own_.push_back(handle);
    return handle;
  }
  bool Logged(int priority, const std::string& text) const {
    return logs_.WaitFor(priority, kTag, text);
  }
  std::string DiedLine(int32_t handle, int mode) const {
    return Format("client %d mode %d died; disable sensor and remove client handle", handle, mode);
  }

  LogCapture logs_;
  std::shared_ptr<IVESKService> client_;
  std::vector<int32_t> own_;  // closed at the end
};

TEST_F(ClientDeathTest, AKilledEnabledClientIsDisabledAndItsSlotFreed) {
  ClientProcess process(kAls, 1, 200, true);
  const int32_t handle = process.handles().at(0);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(IsHandle(Open(kAls)));
  process.Kill();
  ASSERT_TRUE(Logged(ANDROID_LOG_INFO, DiedLine(handle, kAls)));
  EXPECT_TRUE(logs_.Contains(ANDROID_LOG_INFO, kTag, "Receive binder death callback"));
  EXPECT_TRUE(Logged(ANDROID_LOG_INFO, DisableLine(kAls, 0, handle, 200)));
  EXPECT_EQ(
      1u, logs_.Count(ANDROID_LOG_INFO, kTag, Format("DisableInternal handle %d, mode 1", handle)));
  EXPECT_TRUE(IsHandle(Open(kAls)));
}

TEST_F(ClientDeathTest, TwoHandlesOnOneCallbackAreBothRemoved) {
  ClientProcess process(kRangeMode, 2, 0, true);
  process.Kill();
  for (int32_t handle : process.handles()) {
    EXPECT_TRUE(Logged(ANDROID_LOG_INFO, DiedLine(handle, kRangeMode)));
    EXPECT_TRUE(
        Logged(ANDROID_LOG_DEBUG, Format("DisableInternal already in disable state %d", handle)));
  }
  EXPECT_TRUE(logs_.WaitUntil([](const std::vector<LogRecord>& records) {
    return std::count_if(records.begin(), records.end(), [](const LogRecord& r) {
             return r.text == "Receive binder death callback";
           }) == 2;
  }));
}

// A replaced callback's link and a closed handle's link are undone: those
// deaths reach no handler. A later death that does is the marker that the
// earlier ones have been seen.
TEST_F(ClientDeathTest, ReplacedAndClosedLinksFireNothing) {
  ClientProcess replaced(kAls, 1, 0, true);
  ClientProcess closed(kAls, 1, 0, true);
  const int32_t kept = replaced.handles().at(0);
  auto local = ndk::SharedRefBase::make<RecordingCallback>();
  int32_t result = -1;
  ASSERT_TRUE(client_->SetCallback(kept, local, &result).isOk());
  ASSERT_EQ(0, result);
  ASSERT_TRUE(client_->Close(closed.handles().at(0)).isOk());
  const pid_t opener = replaced.pid();
  replaced.Kill();
  closed.Kill();
  ClientProcess marker(kRangeMode, 1, 0, true);
  marker.Kill();
  ASSERT_TRUE(Logged(ANDROID_LOG_INFO, DiedLine(marker.handles().at(0), kRangeMode)));
  EXPECT_EQ(1u, logs_.Count(ANDROID_LOG_INFO, kTag, "Receive binder death callback"));
  // Its opener is gone all the same: the opener watch reclaims the handle.
  EXPECT_TRUE(Logged(ANDROID_LOG_INFO,
                     Format("WatchOpeners reclaim handle %d mode %d: opener %d has exited", kept,
                            kAls, static_cast<int>(opener))));
}

// Close frees the entries while the deaths of their links are on their way;
// no handler may read what Close freed (AddressSanitizer would say so).
TEST_F(ClientDeathTest, DeathsRacingClosesTouchNothingFreed) {
  for (int round = 0; round < 30; ++round) {
    ClientProcess process(kAls, 10, 50, true);
    std::thread closer([&] {
      for (int32_t handle : process.handles()) EXPECT_TRUE(client_->Close(handle).isOk());
    });
    process.Kill();
    closer.join();
  }
  // Every slot is free again.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(IsHandle(Open(kFlicker))) << i;
}

// The work loops' line of `command` ("EnableWork", "DisableWork") for `handle`.
bool HasWorkLine(const std::vector<LogRecord>& records, const std::string& command,
                 int32_t handle) {
  const std::string of_handle = Format("handle:%x", handle);
  return std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
    return r.text.rfind(command, 0) == 0 && (r.text.find(of_handle + ",") != std::string::npos ||
                                             r.text.find(of_handle + " ") != std::string::npos);
  });
}

size_t CountStartingWith(const std::vector<LogRecord>& records, const std::string& start) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const LogRecord& r) {
    return r.text.rfind(start, 0) == 0;
  }));
}

// Openers without a callback leave no death link: their exit alone frees
// their handles and switches their sensors off, long before the table fills.
TEST_F(ClientDeathTest, KilledOpenersWithoutCallbacksAreReclaimedAtOnce) {
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped" : "a zombie");
    logs_.Clear();
    ClientProcess range(kRangeMode, 1, 500, false);
    ClientProcess other(kFlicker, 4, 0, false);
    const int32_t handle = range.handles().at(0);
    ASSERT_TRUE(logs_.WaitUntil([&](const std::vector<LogRecord>& records) {
      return HasWorkLine(records, "EnableWork", handle);
    }));
    if (reaped) {
      range.Kill();
      other.Kill();
    } else {
      range.KillLeavingZombie();
      other.KillLeavingZombie();
    }
    EXPECT_TRUE(logs_.WaitUntil(
        [&](const std::vector<LogRecord>& records) {
          return CountStartingWith(records, "WatchOpeners reclaim handle ") == 5;
        },
        std::chrono::seconds(1)));
    EXPECT_TRUE(logs_.WaitUntil([&](const std::vector<LogRecord>& records) {
      return HasWorkLine(records, "DisableWork", handle);
    }));
    EXPECT_TRUE(logs_.Contains(ANDROID_LOG_INFO, kTag,
                               Format("DisableInternal handle %d, mode %d", handle, kRangeMode)));
  }
  // All ten slots are free again.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(IsHandle(Open(kFlicker))) << i;
}

// What the service holds in this process: its descriptors and its own
// threads (named "vesk."; the binder pool's threads are not the service's and
// never end).
struct Holdings {
  size_t descriptors = 0;
  size_t threads = 0;
  bool operator==(const Holdings& other) const {
    return descriptors == other.descriptors && threads == other.threads;
  }
};
std::ostream& operator<<(std::ostream& os, const Holdings& h) {
  return os << h.descriptors << " descriptors, " << h.threads << " service threads";
}

Holdings CountHoldings() {
  Holdings holdings;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)fd;
    ++holdings.descriptors;
  }
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("vesk.", 0) == 0) ++holdings.threads;
  }
  return holdings;
}

// Until the service holds what it held at `start` (the environment's set-up
// waited for the display monitor's state file, the one descriptor the service
// opens late on its own); false after `limit`.
bool WaitForHoldings(const Holdings& start, std::chrono::seconds limit, Holdings* now) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    *now = CountHoldings();
    if (*now == start) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The service reports no event for this; it settles within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether the work loops' last line for `mode`, if any, switched it off.
bool ModeIsOff(const std::vector<LogRecord>& records, int32_t mode) {
  const std::string enable = Format("EnableWork mode %d, ", mode);
  const std::string disable = Format("DisableWork mode %d, ", mode);
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    if (r->text.rfind(enable, 0) == 0) return false;
    if (r->text.rfind(disable, 0) == 0) return r->text.rfind(disable + "enable count 0,", 0) == 0;
  }
  return true;
}

// About a hundred clients calling every switching operation, killed at
// random (mostly mid-call; some left as zombies for a while): afterwards
// nothing of theirs is held and every sensor is off.
TEST_F(ClientDeathTest, AKillStormLeavesNothingBehind) {
  const Holdings start = CountHoldings();
  std::mt19937 random(static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed()));
  std::vector<std::unique_ptr<ClientProcess>> alive;
  std::vector<std::unique_ptr<ClientProcess>> zombies;
  for (unsigned i = 0; i < 100; ++i) {
    alive.push_back(std::make_unique<ClientProcess>(random()));
    if (alive.size() < 8) continue;
    // A random one of those running goes after a random while.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    const size_t victim = random() % alive.size();
    if (random() % 4 == 0) {
      alive[victim]->KillLeavingZombie();
      zombies.push_back(std::move(alive[victim]));
    } else {
      alive[victim]->Kill();
    }
    alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  for (auto& process : alive) process->KillLeavingZombie();
  Holdings now;
  EXPECT_TRUE(WaitForHoldings(start, std::chrono::seconds(30), &now)) << now << ", not " << start;
  zombies.clear();
  alive.clear();

  for (int i = 0; i < 10; ++i) EXPECT_TRUE(IsHandle(Open(kAls))) << i;
  // Read through the log capture, after the work loops' lines: the flags were
  // written before them.
  const std::vector<LogRecord> records = logs_.RecordsWithTag(kTag);
  for (int32_t mode : {kAls, kFlicker, kRangeMode}) EXPECT_TRUE(ModeIsOff(records, mode)) << mode;
  EXPECT_EQ(0, sim::AlsInstance()->active);
  EXPECT_EQ(0, sim::FlickerInstance()->active);
  const std::vector<std::string> calls = sim::CallTexts();
  const auto last_range_switch = std::find_if(
      calls.rbegin(), calls.rend(),
      [](const std::string& call) { return call.rfind("hux::RangeSensor::Enable(", 0) == 0; });
  if (last_range_switch != calls.rend()) {
    EXPECT_EQ("hux::RangeSensor::Enable(0)", *last_range_switch);
  }
}

}  // namespace
}  // namespace android::vesk::binder
