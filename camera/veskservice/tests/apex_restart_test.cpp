#include "apex_restart.h"

#include <cutils/property_file.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "apex_update_listener.h"
#include "veskservice.h"

namespace android::vesk {
namespace {

std::string InfoList(int version_code) {
  return std::string("<apex-info-list>\n  <apex-info moduleName=\"") + kCameraHalApexPackage +
         "\" versionCode=\"" + std::to_string(version_code) + "\" isActive=\"true\"/>\n" +
         "</apex-info-list>\n";
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

// Runs in the death-test child: watches `path` as the daemon does, changes the
// package's entry and waits for the callback to end the process. Returning
// (after a generous bound) fails the exit expectation.
void WatchAndChange(const std::string& path) {
  auto listener = apex::ApexUpdateListener::Make(kCameraHalApexPackage, RestartOnApexUpdate,
                                                 /*notify_initial=*/false, path);
  if (listener == nullptr) return;
  WriteFile(path, InfoList(2));
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  never.wait_for(lock, std::chrono::seconds(30), [] { return false; });
}

// As the daemon runs: with the service's threads about, among them a display
// monitor that found no state file and has ended, unjoined.
void ServeWatchAndChange(const std::string& path) {
  ::vesk::host::ScopedPropertyFile props({{"persist.vendor.camera.vesk_supported", "true"}});
  binder::ServiceOptions options;
  options.startup_delay = std::chrono::milliseconds(0);
  options.display_state_file = "/nonexistent/vesk-display-state";
  std::shared_ptr<aidl::android::vesk::IVESKService> service;
  {
    ::vesk::host::LogCapture logs;
    service = binder::MakeService(options);
    if (!logs.WaitFor(ANDROID_LOG_ERROR, "veskservice",
                      "veskservice cannot open the display state file for reading.: No such file "
                      "or directory")) {
      return;
    }
  }
  WatchAndChange(path);
}

class RestartOnApexUpdate : public testing::TestWithParam<void (*)(const std::string&)> {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/apex-info-list.xml";
    WriteFile(path_, InfoList(1));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_ = testing::TempDir() + "apex_restart_XXXXXX";
  std::string path_;
};

// Also clean under ThreadSanitizer, which ends a process that leaves threads
// behind with its own status.
TEST_P(RestartOnApexUpdate, PackageChangeEndsProcessWithStatusZero) {
  // No log sink: the host log writes the line to stderr, which the child's
  // output is matched against. The child is forked before any thread exists.
  EXPECT_EXIT(GetParam()(path_), testing::ExitedWithCode(0),
              "I veskservice_main: APEX version updated\\. Restarting\\.");
}

INSTANTIATE_TEST_SUITE_P(AloneAndBesideTheService, RestartOnApexUpdate,
                         testing::Values(&WatchAndChange, &ServeWatchAndChange));

}  // namespace
}  // namespace android::vesk
