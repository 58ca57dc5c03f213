// The host daemon ended by SIGTERM or Ctrl-C: it leaves no registry entry for
// the next client to find stale, and ends by that signal as before.
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <signal.h>
#include <unistd.h>
#include <veskservice/testing/daemon.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace vt = veskservice::testing;

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class EndedBySignal : public testing::TestWithParam<int> {};

TEST_P(EndedBySignal, LeavesNoRegistryEntryAndEndsByThatSignal) {
  const int signal = GetParam();
  std::string error;
  std::unique_ptr<vt::Daemon> daemon = vt::Daemon::Start(vt::DaemonOptions{}, &error);
  ASSERT_NE(daemon, nullptr) << error;
  const std::string registry = daemon->registry_directory();
  ASSERT_FALSE(Entries(registry).empty());

  ASSERT_EQ(kill(daemon->pid(), signal), 0);
  ASSERT_TRUE(daemon->WaitForEnd(std::chrono::seconds(10)));
  EXPECT_EQ(Entries(registry), std::vector<std::string>{});
  // A later client's lookup finds nothing to take for a crashed daemon's.
  vesk::host::LogCapture logs;
  EXPECT_EQ(ndk::SpAIBinder(AServiceManager_checkService("veskservice")).get(), nullptr);
  EXPECT_EQ(logs.Count(ANDROID_LOG_INFO, "binder_ndk",
                       "Removed veskservice from the registry: the process that registered it "
                       "is gone"),
            0u);

  // Exactly: a sanitizer's report or a FATAL line would be added to it.
  const vt::DaemonExit exit = daemon->Stop();
  EXPECT_EQ(exit.description,
            std::string("ended by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + " before Stop");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

// A daemon started with SIGINT ignored (as a shell starts a background job)
// keeps it ignored; SIGTERM still ends it as above.
TEST(IgnoredSignal, StaysIgnored) {
  vt::DaemonOptions options;
  const std::filesystem::path wrapper = std::filesystem::temp_directory_path() /
                                        ("exit-signals-ignoring-" + std::to_string(getpid()));
  {
    std::FILE* file = std::fopen(wrapper.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // An ignored signal stays ignored across exec.
    std::fprintf(file, "#!/bin/sh\ntrap '' INT\nexec %s\n", options.executable.c_str());
    std::fclose(file);
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  options.executable = wrapper.string();
  std::string error;
  std::unique_ptr<vt::Daemon> daemon = vt::Daemon::Start(options, &error);
  std::filesystem::remove(wrapper);
  ASSERT_NE(daemon, nullptr) << error;

  // An ignored signal is dropped when it is sent: once kill returns, a
  // daemon that took it would already be on its way out.
  ASSERT_EQ(kill(daemon->pid(), SIGINT), 0);
  EXPECT_EQ(AIBinder_ping(daemon->service()->asBinder().get()), STATUS_OK);
  const vt::DaemonExit exit = daemon->Stop();
  EXPECT_TRUE(exit.clean) << exit.description;
  EXPECT_TRUE(Holds(exit.description, "ended by SIGTERM in")) << exit.description;
}

}  // namespace
