// Clients as processes that die inside a call or merely pause: the service,
// registered in this process, lives on, removes what a dead client held and
// keeps what a paused one holds. The clients are this test binary run again
// in a client role (RunClient).
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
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

constexpr char kRoleVariable[] = "VESK_LIVENESS_CLIENT";

// ---- The client roles, run instead of the tests when kRoleVariable names one ----

class CountingCallback : public aidl::android::vesk::BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const aidl::android::vesk::Event& event) override {
    std::printf("client: event %lld\n", static_cast<long long>(event.timestamp));
    std::fflush(stdout);
    return ndk::ScopedAStatus::ok();
  }
};

std::string ReadLine() {
  char line[64] = {};
  return std::fgets(line, sizeof(line), stdin) != nullptr ? line : "";
}

// Lines for the test begin with "client: " (the test framework writes its own).
// "close": two ALS handles, each with its own callback; prints "handles h1 h2",
// and on the line "close" prints "closing" and closes h1 (the test kills it
// while that call waits for the service).
// "stream": one ALS handle with a callback, enabled at 10 ms; prints
// "handles h" and a line "event <timestamp>" per event (the sample's steady
// clock time in ns).
int RunClient(const std::string& role) {
  if (role == "stream") ABinderProcess_startThreadPool();
  auto service = aidl::android::vesk::IVESKService::fromBinder(
      ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  if (service == nullptr) return 1;
  const int count = role == "close" ? 2 : 1;
  std::vector<std::shared_ptr<CountingCallback>> callbacks;
  std::string line = "client: handles";
  std::vector<int32_t> handles;
  for (int i = 0; i < count; ++i) {
    int32_t handle = 0;
    int32_t result = 0;
    callbacks.push_back(ndk::SharedRefBase::make<CountingCallback>());
    if (!service->Open(kAls, &handle).isOk() || !IsHandle(handle)) return 1;
    if (!service->SetCallback(handle, callbacks.back(), &result).isOk() || result != 0) return 1;
    handles.push_back(handle);
    line += " " + std::to_string(handle);
  }
  if (role == "stream") {
    int32_t result = 0;
    if (!service->Enable(handles[0], 10, &result).isOk() || result != 0) return 1;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (role == "stream") ABinderProcess_joinThreadPool();
  if (ReadLine() != "close\n") return 1;
  std::printf("client: closing\n");
  std::fflush(stdout);
  service->Close(handles[0]);
  return 0;
}

// ---- The test side ----

// In a client process, the client's role runs instead of the service, once
// every static object of the binary (the interface's classes) exists.
class ServiceEnvironment : public RegisteredService {
 public:
  ServiceEnvironment() : RegisteredService("vesk-client-liveness-test") {}
  void SetUp() override {
    const char* role = std::getenv(kRoleVariable);
    if (role != nullptr) _exit(RunClient(role));
    RegisteredService::SetUp();
  }
};
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// A client process in `role`, talked to through its standard input and
// output; killed and reaped when it goes.
class ClientProcess {
 public:
  explicit ClientProcess(const std::string& role) {
    int in[2];
    int out[2];
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_strings = {std::string(kRoleVariable) + "=" + role};
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    EXPECT_EQ(0, posix_spawn(&pid_, self, &actions, nullptr, argv, env.data()));
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::istringstream words(Line());
    std::string word;
    words >> word;
    for (int32_t handle; words >> handle;) handles_.push_back(handle);
  }
  ~ClientProcess() {
    Signal(SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    fclose(to_);
    fclose(from_);
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // The client's next line, without its prefix.
  std::string Line() {
    static constexpr char kPrefix[] = "client: ";
    char line[256] = {};
    while (std::fgets(line, sizeof(line), from_) != nullptr) {
      if (std::strncmp(line, kPrefix, sizeof(kPrefix) - 1) == 0) return line + sizeof(kPrefix) - 1;
    }
    return "";
  }
  void Say(const char* line) {
    std::fputs(line, to_);
    std::fflush(to_);
  }
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  // Kills and reaps it, as the system would.
  void Kill() {
    Signal(SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::vector<int32_t>& handles() const { return handles_; }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::vector<int32_t> handles_;
};

class ClientLivenessTest : public testing::Test {
 protected:
  void SetUp() override {
    client_ = ndk::SharedRefBase::make<aidl::android::vesk::BpVESKService>(
        ServiceEnvironment::service_->asBinder());
  }
  void TearDown() override {
    sim::ReleaseReads(sim::Read::kFlickerRaw);
    for (int32_t handle : own_) EXPECT_TRUE(client_->Close(handle).isOk());
  }

  int32_t Open(int32_t mode) {
    int32_t handle = 0;
    EXPECT_TRUE(client_->Open(mode, &handle).isOk());
    if (IsHandle(handle)) own_.push_back(handle);
    return handle;
  }
  std::string DiedLine(int32_t handle) const {
    return Format("client %d mode %d died; disable sensor and remove client handle", handle, kAls);
  }

  LogCapture logs_;
  std::shared_ptr<IVESKService> client_;
  std::vector<int32_t> own_;  // closed at the end
};

// Releasing the closed entry's callback inside Close's locked region ends
// the dead client's connection: its other handle's notice must come later,
// on another thread, not inside that region.
TEST_F(ClientLivenessTest, AClientKilledDuringCloseWhileTheLockIsHeldCostsOnlyItsHandles) {
  ClientProcess client("close");
  ASSERT_EQ(client.handles().size(), 2u);
  const int32_t flicker = Open(kFlicker);
  ASSERT_TRUE(IsHandle(flicker));
  // Another client's raw read holds the service lock.
  sim::HoldReads(sim::Read::kFlickerRaw);
  auto raw_read = std::async(std::launch::async, [&] {
    std::vector<int8_t> data;
    int32_t result = -1;
    return client_->GetFlickerRawData(flicker, 0, &data, &result).isOk() && result == 0;
  });
  ASSERT_TRUE(sim::WaitForHeldRead(sim::Read::kFlickerRaw));
  client.Say("close\n");
  ASSERT_EQ(client.Line(), "closing\n");
  // No event marks a call that waits for the lock: give Close time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client.Kill();
  sim::ReleaseReads(sim::Read::kFlickerRaw);
  EXPECT_TRUE(raw_read.get());
  EXPECT_TRUE(logs_.WaitFor(ANDROID_LOG_INFO, kTag, DiedLine(client.handles()[1])));
  // Both handles are gone: every other slot opens again.
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(IsHandle(Open(kAls))) << i;
  int32_t refused = 0;
  EXPECT_TRUE(client_->Open(kAls, &refused).isOk());
  EXPECT_EQ(refused, -1);
}

TEST_F(ClientLivenessTest, AStreamingClientPausedForFifteenSecondsKeepsItsHandleAndItsEvents) {
  ClientProcess client("stream");
  ASSERT_EQ(client.handles().size(), 1u);
  ASSERT_EQ(client.Line().rfind("event ", 0), 0u);
  client.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(15));  // the pause is what is tested
  const int64_t resumed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  client.Signal(SIGCONT);
  // The events queued meanwhile, then ones sampled after the client resumed.
  bool fresh = false;
  for (int i = 0; i < 5000 && !fresh; ++i) {
    std::string line = client.Line();
    ASSERT_EQ(line.rfind("event ", 0), 0u) << line;
    fresh = std::strtoll(line.c_str() + 6, nullptr, 10) > resumed;
  }
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(logs_.Contains(ANDROID_LOG_INFO, kTag, "Receive binder death callback"));
  EXPECT_FALSE(logs_.Contains(ANDROID_LOG_INFO, kTag, DiedLine(client.handles()[0])));
  // The handle is still the client's: a second Enable of it is refused as
  // enabled, not as unknown.
  int32_t result = 0;
  ASSERT_TRUE(client_->Enable(client.handles()[0], 10, &result).isOk());
  EXPECT_NE(result, -EINVAL);
}

}  // namespace
}  // namespace android::vesk::binder
