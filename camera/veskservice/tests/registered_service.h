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
// torn down, and so never joined: its display monitor waits on /dev/null,
// which never changes, rather than ending as it does without a state file.
#pragma once

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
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
    options.display_state_file = "/dev/null";
    service_ = MakeService(options);
    ASSERT_EQ(EX_NONE, AServiceManager_addService(service_->asBinder().get(), kServiceName));
    ABinderProcess_startThreadPool();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  inline static std::shared_ptr<aidl::android::vesk::IVESKService> service_;
  inline static std::string dir_;

 private:
  const std::string name_;
};

}  // namespace android::vesk::binder::test
