#include "apex_restart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "apex_update_listener.h"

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

TEST(RestartOnApexUpdate, PackageChangeEndsProcessWithStatusZero) {
  std::string dir = testing::TempDir() + "apex_restart_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/apex-info-list.xml";
  WriteFile(path, InfoList(1));

  // No log sink: the host log writes the line to stderr, which the child's
  // output is matched against. The child is forked before any thread exists.
  EXPECT_EXIT(WatchAndChange(path), testing::ExitedWithCode(0),
              "I veskservice_main: APEX version updated\\. Restarting\\.");

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace android::vesk
