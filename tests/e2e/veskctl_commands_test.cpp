// veskctl's one-shot commands against a real daemon where they meet its
// rough edges: dump arguments the daemon does not take, a busy dump, torch
// numbers, and raw data refused for a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "processes.h"

namespace vesk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Whatever the daemon makes of other arguments, veskctl passes it only the
// ones it takes, and says which it left out.
TEST(VeskctlDump, PrintsTheDumpWhateverElseIsGivenAndHelpOnlyForH) {
  TestDirectory dir;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr);
  const Result text = RunToEnd({VESK_CTL, "dump", "foo"}, dir.path());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("CLIENTS"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("usage"), std::string::npos) << text.out;
  EXPECT_EQ(text.err, "veskctl: the dump takes -h and --json; 'foo' is not passed on\n");

  const Result json = RunToEnd({VESK_CTL, "dump", "--", "--verbose", "--json"}, dir.path());
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false)["service"], "veskservice") << json.out;

  const Result help = RunToEnd({VESK_CTL, "dump", "--", "-h", "bar"}, dir.path());
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("--json"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("CLIENTS"), std::string::npos) << help.out;
}

// An 8 s raw read holds the service; the dump answers busy meanwhile.
TEST(VeskctlDump, ABusyAnswerExitsWithOne) {
  TestDirectory dir;
  const std::filesystem::path scene = dir.path() / "scene.txt";
  std::ofstream(scene) << "flicker_raw_read_ms=8000\n";
  vt::DaemonOptions options;
  options.scene = scene.string();
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon(options);
  ASSERT_NE(daemon, nullptr);
  Child reader({VESK_CTL, "flicker-raw", "--param", "0", "--out", dir.path() / "raw.bin"},
               dir.path() / "raw.out");
  bool busy_text = false;
  bool busy_json = false;
  const auto deadline = Clock::now() + std::chrono::seconds(6);
  while ((!busy_text || !busy_json) && Clock::now() < deadline) {
    const Result text = RunToEnd({VESK_CTL, "dump"}, dir.path());
    if (text.out.rfind("veskservice: busy", 0) == 0) {
      busy_text = true;
      EXPECT_EQ(text.status, 1) << text.out;
    }
    const Result json = RunToEnd({VESK_CTL, "--json", "dump"}, dir.path());
    if (nlohmann::json::parse(json.out, nullptr, false)["busy"] == true) {
      busy_json = true;
      EXPECT_EQ(json.status, 1) << json.out;
      EXPECT_EQ(json.err, "veskctl: the daemon was busy; try again\n");
    }
  }
  EXPECT_TRUE(busy_text);
  EXPECT_TRUE(busy_json);
  EXPECT_EQ(reader.Wait(), 0) << daemon->LogText();
  EXPECT_EQ(RunToEnd({VESK_CTL, "dump"}, dir.path()).status, 0);
}

TEST(VeskctlTorch, TakesDecimalNumbersOnly) {
  TestDirectory dir;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr);
  const Result ten = RunToEnd({VESK_CTL, "torch", "010"}, dir.path());
  EXPECT_EQ(ten.status, 0) << ten.err;
  EXPECT_EQ(ten.out, "torch state 10 applied to the light sensor\n");
  EXPECT_TRUE(daemon->WaitForLine("veskservice", "torch state changed to 10"));
  EXPECT_EQ(RunToEnd({VESK_CTL, "torch", "0x10"}, dir.path()).status, 2);
}

// Refused before any daemon is asked: none runs here.
TEST(VeskctlFlickerRaw, ADashToATerminalIsAUsageError) {
  TestDirectory dir;
  int controller = -1;
  int terminal = -1;
  char name[64] = {};
  ASSERT_EQ(openpty(&controller, &terminal, name, nullptr, nullptr), 0);
  const std::filesystem::path err = dir.path() / "raw.err";
  Child raw({VESK_CTL, "--wait", "0", "flicker-raw", "--param", "0", "--out", "-"}, name, err);
  EXPECT_EQ(raw.Wait(), 2);
  EXPECT_NE(ReadFile(err).find("standard output is a terminal"), std::string::npos)
      << ReadFile(err);
  close(terminal);
  close(controller);
}

}  // namespace
}  // namespace vesk::e2e
