// The daemon as a process: started as a supervisor would start it, found by
// its name, and called by this test as a client process.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android-base/unique_fd.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;

constexpr char kSpectralOn[] = "persist.vendor.camera.vesk_supported=true\n";

// The daemon running on a private registry (or a given one, to share it with
// another daemon) and property file, its log read from its stderr as it
// comes; killed and reaped at the end.
class Daemon {
 public:
  explicit Daemon(const std::string& properties = kSpectralOn,
                  const std::filesystem::path& registry = {}, const std::string& scene = {}) {
    char dir[] = "/tmp/vesk-daemon-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    registry_ = registry.empty() ? dir_ / "registry" : registry;
    std::filesystem::create_directories(registry_);
    std::ofstream(dir_ / "vesk.prop") << properties;
    if (!scene.empty()) std::ofstream(dir_ / "scene.txt") << scene;
    Spawn(!scene.empty());
    reader_ = std::thread(&Daemon::ReadLog, this);
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();  // the pipe ends with the daemon
    std::filesystem::remove_all(dir_);
  }

  const std::filesystem::path& registry() const { return registry_; }

  // The service once the daemon has registered it, or null when it has not
  // within `limit` (the daemon pauses 4 s before it registers).
  std::shared_ptr<IVESKService> WaitForService(std::chrono::seconds limit) {
    setenv("VESK_BINDER_DIR", registry_.c_str(), 1);
    auto found = std::make_shared<std::promise<ndk::SpAIBinder>>();
    std::future<ndk::SpAIBinder> binder = found->get_future();
    std::thread([found] {
      found->set_value(ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
    }).detach();
    if (binder.wait_for(limit) != std::future_status::ready) return nullptr;
    return IVESKService::fromBinder(binder.get());
  }

  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return logged_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos; });
  }

  std::string Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  // True if the daemon is still running `limit` after the call.
  bool StillRunningAfter(std::chrono::milliseconds limit) const {
    android::base::unique_fd process(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (!process.ok()) return false;
    pollfd exited = {process.get(), POLLIN, 0};
    return poll(&exited, 1, static_cast<int>(limit.count())) == 0;
  }

 private:
  void Spawn(bool with_scene) {
    int pipe_fds[2];
    ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
    log_pipe_.reset(pipe_fds[0]);
    android::base::unique_fd write_end(pipe_fds[1]);

    const std::string registry_env = "VESK_BINDER_DIR=" + registry_.string();
    const std::string props_env = "VESK_PROPERTY_FILE=" + (dir_ / "vesk.prop").string();
    const std::string scene_env = "VESK_SIM_SCENE=" + (dir_ / "scene.txt").string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "VESK_", 5) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(registry_env.c_str()));
    env.push_back(const_cast<char*>(props_env.c_str()));
    if (with_scene) env.push_back(const_cast<char*>(scene_env.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    char* argv[] = {const_cast<char*>(VESK_DAEMON), nullptr};
    EXPECT_EQ(0, posix_spawn(&pid_, VESK_DAEMON, &actions, nullptr, argv, env.data()));
    posix_spawn_file_actions_destroy(&actions);
  }

  void ReadLog() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(log_pipe_.get(), buffer, sizeof(buffer));
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      log_.append(buffer, static_cast<size_t>(n));
      logged_.notify_all();
    }
  }

  std::filesystem::path dir_;
  std::filesystem::path registry_;
  pid_t pid_ = -1;
  android::base::unique_fd log_pipe_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable logged_;
  std::string log_;  // guarded by mutex_
};

bool Contains(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

TEST(Daemon, RegistersAfterItsPauseAndServesAClientProcess) {
  const auto start = std::chrono::steady_clock::now();
  Daemon daemon;
  std::shared_ptr<IVESKService> service = daemon.WaitForService(std::chrono::seconds(60));
  ASSERT_NE(nullptr, service) << daemon.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  int32_t handle = 0;
  ASSERT_TRUE(service->Open(1, &handle).isOk());
  EXPECT_GT(handle, 0);
  int32_t result = 0;
  ASSERT_TRUE(service->Open(0, &result).isOk());
  EXPECT_EQ(-22, result);

  Event event{};
  ASSERT_TRUE(service->PollOnce(handle, &event, &result).isOk());
  EXPECT_EQ(-61, result);  // nothing sampled yet
  ASSERT_TRUE(service->Close(handle).isOk());
  ASSERT_TRUE(service->PollOnce(handle, &event, &result).isOk());
  EXPECT_EQ(-22, result);

  ASSERT_TRUE(
      daemon.WaitForLog(" E veskservice: PollOnce, invalid handle\n", std::chrono::seconds(10)));
  const std::string log = daemon.Log();
  // Without an APEX info list on a host, the daemon runs without the watch.
  EXPECT_TRUE(Contains(log, " I veskservice_main: Using ApexUpdateListener: ")) << log;
  EXPECT_TRUE(Contains(log, " E veskservice: Open invalid sensor mode: 0\n")) << log;
  EXPECT_TRUE(Contains(log, " W veskservice: PollInternal, invalid data\n")) << log;
}

TEST(Daemon, KeepsRunningWhenItsNameIsAlreadyHeld) {
  Daemon holder;
  std::shared_ptr<IVESKService> service = holder.WaitForService(std::chrono::seconds(60));
  ASSERT_NE(nullptr, service) << holder.Log();

  Daemon refused(kSpectralOn, holder.registry());
  ASSERT_TRUE(refused.WaitForLog(" E veskservice: Failed to add veskService with status: -5\n",
                                 std::chrono::seconds(60)))
      << refused.Log();
  // Its service is torn down, and the process goes on to serve its pool.
  EXPECT_TRUE(refused.StillRunningAfter(std::chrono::milliseconds(500))) << refused.Log();
  int32_t handle = 0;
  ASSERT_TRUE(service->Open(3, &handle).isOk());
  EXPECT_GT(handle, 0);  // the holder still serves
}

// Handles come from a generator seeded at each start: two starts do not hand
// out the same handles.
TEST(Daemon, HandsOutOtherHandlesAtEachStart) {
  Daemon first;
  Daemon second;
  std::vector<int32_t> handles;
  for (Daemon* daemon : {&first, &second}) {
    std::shared_ptr<IVESKService> service = daemon->WaitForService(std::chrono::seconds(60));
    ASSERT_NE(nullptr, service) << daemon->Log();
    int32_t handle = 0;
    ASSERT_TRUE(service->Open(3, &handle).isOk());
    handles.push_back(handle);
  }
  EXPECT_NE(handles[0], handles[1]);
}

// The two properties seen from a client process: which modes Open accepts,
// the WARN lines, and whether the display monitor ran (on a host it finds no
// backlight state file).
struct PropertyCase {
  const char* name;
  const char* properties;
  bool als_and_flicker;
  bool range;
  std::vector<std::string> warnings;
  bool monitor;
};
void PrintTo(const PropertyCase& c, std::ostream* os) { *os << c.name; }

class DaemonProperties : public testing::TestWithParam<PropertyCase> {};

TEST_P(DaemonProperties, DecideItsSensorsAndItsMonitor) {
  const PropertyCase& c = GetParam();
  Daemon daemon(c.properties);
  std::shared_ptr<IVESKService> service = daemon.WaitForService(std::chrono::seconds(60));
  ASSERT_NE(nullptr, service) << daemon.Log();
  const std::pair<int32_t, bool> modes[] = {
      {1, c.als_and_flicker}, {2, c.als_and_flicker}, {3, c.range}};
  for (const auto& [mode, present] : modes) {
    int32_t result = 0;
    ASSERT_TRUE(service->Open(mode, &result).isOk());
    if (present) {
      EXPECT_GT(result, 0) << "mode " << mode;
    } else {
      EXPECT_EQ(-19, result) << "mode " << mode;
    }
  }
  // The log arrives through a pipe: once this refusal's line is in, every
  // line written at start-up is in too.
  int32_t refused = 0;
  ASSERT_TRUE(service->Open(0, &refused).isOk());
  ASSERT_TRUE(
      daemon.WaitForLog(" E veskservice: Open invalid sensor mode: 0\n", std::chrono::seconds(10)))
      << daemon.Log();
  const std::string log = daemon.Log();
  for (const std::string& warning : c.warnings) {
    EXPECT_TRUE(Contains(log, " W veskservice: " + warning + "\n")) << log;
  }
  EXPECT_EQ(c.warnings.empty(), !Contains(log, " W veskservice: ")) << log;
  const std::string no_state_file =
      " E veskservice: veskservice cannot open the display state file for reading.: No such "
      "file or directory\n";
  if (c.monitor) {
    EXPECT_TRUE(daemon.WaitForLog(no_state_file, std::chrono::seconds(10))) << log;
  } else {
    EXPECT_FALSE(Contains(log, no_state_file)) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonProperties,
    testing::Values(
        PropertyCase{
            "NeitherSet", "", false, true, {"SpectralSensor::Create() returned NULL."}, false},
        PropertyCase{"SpectralOn", kSpectralOn, true, true, {}, true},
        PropertyCase{"SpectralOnRangeOff",
                     "persist.vendor.camera.vesk_supported=1\n"
                     "persist.vendor.camera.vesk_range_supported=false\n",
                     true,
                     false,
                     {"hux::RangeSensor::Create() returned NULL."},
                     true}),
    [](const testing::TestParamInfo<PropertyCase>& info) { return info.param.name; });

// Counts the events it receives and when they came.
class CountingCallback : public aidl::android::vesk::BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const Event& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.push_back(std::chrono::steady_clock::now());
    sizes_.push_back(event.values.size());
    arrived_.notify_all();
    return ndk::ScopedAStatus::ok();
  }
  bool WaitFor(size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return arrivals_.size() >= count; });
  }
  std::vector<std::chrono::steady_clock::time_point> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;  // guarded by mutex_
  std::vector<size_t> sizes_;                                    // guarded by mutex_
};

TEST(Daemon, DeliversAboutFiveAlsEventsASecondAt200Ms) {
  Daemon daemon;
  ABinderProcess_startThreadPool();  // the daemon calls back into this process
  std::shared_ptr<IVESKService> service = daemon.WaitForService(std::chrono::seconds(60));
  ASSERT_NE(nullptr, service) << daemon.Log();
  int32_t handle = 0;
  ASSERT_TRUE(service->Open(1, &handle).isOk());
  auto callback = ndk::SharedRefBase::make<CountingCallback>();
  int32_t result = -1;
  ASSERT_TRUE(service->SetCallback(handle, callback, &result).isOk());
  ASSERT_EQ(0, result);
  ASSERT_TRUE(service->Enable(handle, 200, &result).isOk());
  ASSERT_EQ(0, result);
  ASSERT_TRUE(callback->WaitFor(11, std::chrono::seconds(30))) << daemon.Log();
  service->Disable(handle);
  service->Close(handle);
  const auto arrivals = callback->Arrivals();
  // Ten periods of 200 ms: no faster than the period allows, and not
  // starved (generous for a loaded machine).
  const auto span = arrivals[10] - arrivals[0];
  EXPECT_GE(span, std::chrono::milliseconds(1800));
  EXPECT_LT(span, std::chrono::seconds(10));
  for (size_t size : callback->Sizes()) EXPECT_EQ(5u, size);
}

// With both properties on, as the host run sets them, all three simulated
// sensors are present and sampled for their clients.
TEST(Daemon, SamplesAllThreeSensorsWithBothPropertiesOn) {
  Daemon daemon(
      "persist.vendor.camera.vesk_supported=true\n"
      "persist.vendor.camera.vesk_range_supported=true\n");
  ABinderProcess_startThreadPool();  // the daemon calls back into this process
  std::shared_ptr<IVESKService> service = daemon.WaitForService(std::chrono::seconds(60));
  ASSERT_NE(nullptr, service) << daemon.Log();
  std::vector<std::shared_ptr<CountingCallback>> callbacks;
  for (int32_t mode : {1, 2, 3}) {
    int32_t handle = 0;
    ASSERT_TRUE(service->Open(mode, &handle).isOk());
    ASSERT_GT(handle, 0) << "mode " << mode;
    callbacks.push_back(ndk::SharedRefBase::make<CountingCallback>());
    int32_t result = -1;
    ASSERT_TRUE(service->SetCallback(handle, callbacks.back(), &result).isOk());
    ASSERT_EQ(0, result);
    ASSERT_TRUE(service->Enable(handle, 100, &result).isOk());
    ASSERT_EQ(0, result);
    ASSERT_TRUE(daemon.WaitForLog("EnableWork mode " + std::to_string(mode) + ", enable count 1, ",
                                  std::chrono::seconds(10)))
        << daemon.Log();
  }
  for (auto& callback : callbacks) {
    EXPECT_TRUE(callback->WaitFor(2, std::chrono::seconds(30))) << daemon.Log();
  }
}

// Ten clients reading raw flicker data in turn, each read holding the service
// lock for the sensor's second: a client waits behind nine healthy holders
// for ten seconds and more, which is no stuck lock. The daemon lives and
// answers every read.
TEST(Daemon, TenRawReadersOfASecondEachAreAllAnswered) {
  Daemon daemon(kSpectralOn, {}, "flicker_raw_read_ms=1000\n");
  ASSERT_NE(nullptr, daemon.WaitForService(std::chrono::seconds(60))) << daemon.Log();
  const std::string registry_env = "VESK_BINDER_DIR=" + daemon.registry().string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "VESK_", 5) != 0) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(registry_env.c_str()));
  env.push_back(nullptr);
  std::vector<pid_t> readers;
  for (int i = 0; i < 10; ++i) {
    char reads[] = "3";
    char* argv[] = {const_cast<char*>(VESK_RAW_READER), reads, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, VESK_RAW_READER, nullptr, nullptr, argv, env.data()));
    readers.push_back(pid);
  }
  for (pid_t pid : readers) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.Log();
  }
  EXPECT_TRUE(daemon.StillRunningAfter(std::chrono::milliseconds(0))) << daemon.Log();
  EXPECT_FALSE(Contains(daemon.Log(), "Check failed")) << daemon.Log();
}

}  // namespace
