// One service for a whole test binary, registered as "veskservice" in a
// private registry directory, with a pool so that death notifications arrive.
//
//   class ServiceEnvironment : public RegisteredService {
//    public:
//     ServiceEnvironment() : RegisteredService("vesk-my-test") {}
//   };
//   const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new ServiceEnvironment);
//   // in tests: ServiceEnvironment::service_, ServiceEnvironment::dir_
//
// A name cannot be registered twice in one process, so the service is never
// torn down, and so never joined: its display monitor waits on an empty state
// file, which never changes, rather than ending as it does without one. Set-up
// returns once the monitor has opened that file, so that what the service
// holds stays as it is from then on while no client comes.
#pragma once

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "service_fixture.h"

namespace android::vesk::binder::test {

class RegisteredService : public testing::Environment {
 public:
  // The registry directory is made under /tmp from `name`.
  explicit RegisteredService(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + name_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("VESK_BINDER_DIR", dir_.c_str(), 1);
    sim::Reset();
    sim::SetAllReadLatencies(std::chrono::milliseconds(0));
    ScopedPropertyFile props({{kSpectral, "true"}});
    ServiceOptions options;
    options.startup_delay = std::chrono::milliseconds(0);
    const std::filesystem::path state_file = dir_ + "/display-state";
    std::ofstream{state_file};
    options.display_state_file = state_file;
    service_ = MakeService(options);
    // The monitor opens it on its own thread, after the service is built.
    ASSERT_TRUE(WaitForDescriptorOf(state_file));
    ASSERT_EQ(EX_NONE, AServiceManager_addService(service_->asBinder().get(), kServiceName));
    ABinderProcess_startThreadPool();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  inline static std::shared_ptr<aidl::android::vesk::IVESKService> service_;
  inline static std::string dir_;

 private:
  // Until this process holds a descriptor of `file`; false after 10 s.
  static bool WaitForDescriptorOf(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) == file) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  const std::string name_;
};

}  // namespace android::vesk::binder::test
