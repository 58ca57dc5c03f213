// The daemon as a process: started as a supervisor would start it, found by
// its name, and called by this test as a client process.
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
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;

// A private registry and property file, and the daemon running on them with
// its log on a file; killed and reaped at the end.
class Daemon {
 public:
  Daemon() {
    char dir[] = "/tmp/vesk-daemon-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ / "vesk.prop") << "persist.vendor.camera.vesk_supported=true\n";
    std::filesystem::create_directory(dir_ / "registry");
    setenv("VESK_BINDER_DIR", (dir_ / "registry").c_str(), 1);
    setenv("VESK_PROPERTY_FILE", (dir_ / "vesk.prop").c_str(), 1);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(VESK_DAEMON), nullptr};
    EXPECT_EQ(0, posix_spawn(&pid_, VESK_DAEMON, &actions, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("VESK_PROPERTY_FILE");
    unsetenv("VESK_BINDER_DIR");
    std::filesystem::remove_all(dir_);
  }

  // The service once the daemon has registered it, or null when it has not
  // within `limit` (the daemon pauses 4 s before it registers).
  std::shared_ptr<IVESKService> WaitForService(std::chrono::seconds limit) {
    auto found = std::make_shared<std::promise<ndk::SpAIBinder>>();
    std::future<ndk::SpAIBinder> binder = found->get_future();
    std::thread([found] {
      found->set_value(ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
    }).detach();
    if (binder.wait_for(limit) != std::future_status::ready) return nullptr;
    return IVESKService::fromBinder(binder.get());
  }

  std::string Log() const {
    std::ifstream file(dir_ / "log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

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

  const std::string log = daemon.Log();
  // Without an APEX info list on a host, the daemon runs without the watch.
  EXPECT_NE(std::string::npos, log.find(" I veskservice_main: Using ApexUpdateListener: ")) << log;
  EXPECT_NE(std::string::npos, log.find(" E veskservice: Open invalid sensor mode: 0\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" W veskservice: PollInternal, invalid data\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" E veskservice: PollOnce, invalid handle\n")) << log;
}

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

}  // namespace
