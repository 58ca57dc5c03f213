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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

extern char** environ;

namespace android::vesk::binder {
namespace {

using namespace ::android::vesk::binder::test;  // NOLINT: the fixture's names

// One service for the whole run, registered as "veskservice" in a private
// registry (a name cannot be registered twice in one process), and a pool so
// that death notifications arrive.
class ServiceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/vesk-client-death-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("VESK_BINDER_DIR", dir, 1);
    sim::Reset();
    sim::SetAllReadLatencies(std::chrono::milliseconds(0));
    ScopedPropertyFile props({{kSpectral, "true"}});
    ServiceOptions options;
    options.startup_delay = std::chrono::milliseconds(0);
    service_ = MakeService(options);
    ASSERT_EQ(EX_NONE, AServiceManager_addService(service_->asBinder().get(), kServiceName));
    ABinderProcess_startThreadPool();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::shared_ptr<IVESKService> service_;
  static std::string dir_;
};
std::shared_ptr<IVESKService> ServiceEnvironment::service_;
std::string ServiceEnvironment::dir_;
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// A client process with its handles; killed and reaped when it goes.
class ClientProcess {
 public:
  ClientProcess(int mode, int count, int period, bool callback) {
    int out[2];
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string args[] = {std::to_string(mode), std::to_string(count), std::to_string(period),
                                callback ? "1" : "0"};
    const char* argv[] = {VESK_TEST_CLIENT, args[0].c_str(), args[1].c_str(),
                          args[2].c_str(),  args[3].c_str(), nullptr};
    EXPECT_EQ(0, posix_spawn(&pid_, VESK_TEST_CLIENT, &actions, nullptr, const_cast<char**>(argv),
                             environ));
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256] = {};
    if (fgets(line, sizeof(line), in) != nullptr) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      for (int32_t handle; words >> handle;) handles_.push_back(handle);
    }
    fclose(in);
    EXPECT_EQ(static_cast<size_t>(count), handles_.size()) << "the client did not start";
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
  const std::vector<int32_t>& handles() const { return handles_; }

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
  replaced.Kill();
  closed.Kill();
  ClientProcess marker(kRangeMode, 1, 0, true);
  marker.Kill();
  ASSERT_TRUE(Logged(ANDROID_LOG_INFO, DiedLine(marker.handles().at(0), kRangeMode)));
  EXPECT_EQ(1u, logs_.Count(ANDROID_LOG_INFO, kTag, "Receive binder death callback"));
  Event event{};
  ASSERT_TRUE(client_->PollOnce(kept, &event, &result).isOk());
  EXPECT_NE(-22, result);  // still open
  own_.push_back(kept);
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

TEST_F(ClientDeathTest, KilledOpenersWithoutCallbacksAreReclaimedWhenTheTableIsFull) {
  {
    ClientProcess process(kAls, 5, 100, false);
    ClientProcess other(kFlicker, 5, 0, false);
  }
  logs_.Clear();
  const int32_t handle = Open(kRangeMode);
  EXPECT_TRUE(IsHandle(handle));
  const std::vector<LogRecord> records = logs_.Records();
  EXPECT_EQ(10, std::count_if(records.begin(), records.end(), [](const LogRecord& r) {
              return r.text.rfind("Open reclaim handle ", 0) == 0;
            }));
}

}  // namespace
}  // namespace android::vesk::binder
