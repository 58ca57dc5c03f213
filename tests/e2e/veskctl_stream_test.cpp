// veskctl stream and poll against a real daemon: only readings taken after
// their Enable, several modes in one stream, how a stream ends (its count,
// Ctrl-C, a closed pipe, a daemon gone) and the hint for a missing sensor;
// and flicker-raw to standard output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "processes.h"

namespace vesk::e2e {
namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The simulated libraries stamp readings on this machine's steady clock.
TEST(VeskctlStream, AfterTheSensorWasOffShowsOnlyReadingsTakenAfterItsEnable) {
  TestDirectory dir;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr);
  for (const char* mode : {"als", "range"}) {
    SCOPED_TRACE(mode);
    const Result first = RunToEnd({VESK_CTL, "stream", mode, "--count", "2"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string off = std::string("DisableWork mode ") + (mode[0] == 'a' ? "1" : "3");
    ASSERT_TRUE(daemon->WaitForLine("veskservice", off, 1, kLimit));  // the sensor is off
    const int64_t before_ns = SteadyNowNs();
    for (const char* command : {"stream", "poll"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> argv = {VESK_CTL, "--json", command, mode};
      if (command[0] == 's') argv.insert(argv.end(), {"--count", "1"});
      const Result again = RunToEnd(argv, dir.path());
      ASSERT_EQ(again.status, 0) << again.err;
      const nlohmann::json reading = nlohmann::json::parse(again.out, nullptr, false);
      ASSERT_TRUE(reading.is_object()) << again.out;
      const double taken_ms = reading["time_ms"].get<double>();
      EXPECT_GE(taken_ms, static_cast<double>(before_ns / 1000000)) << again.out;
    }
  }
}

// "veskctl: streaming MODE on handle D (0xH), ..." lines: mode to {D, H}.
std::map<std::string, std::pair<std::string, std::string>> StreamedHandles(const std::string& err) {
  std::map<std::string, std::pair<std::string, std::string>> handles;
  const std::regex line(R"(veskctl: streaming (\w+) on handle (\d+) \(0x([0-9a-f]+)\))");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    handles[(*it)[1]] = {(*it)[2], (*it)[3]};
  }
  return handles;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

// Every mode with its own handle, fresh-reading filter and count, the mode
// first on each line; each handle shown in the two forms the daemon logs.
TEST(VeskctlStream, AllStreamsEveryModeInOneProcessEachToItsOwnCount) {
  TestDirectory dir;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr);
  const int64_t before_ns = SteadyNowNs();
  const Result all = RunToEnd({VESK_CTL, "--json", "stream", "all", "--count", "3"}, dir.path());
  ASSERT_EQ(all.status, 0) << all.err;
  std::map<std::string, int> lines_of;
  for (const nlohmann::json& line : JsonLines(all.out)) {
    ASSERT_TRUE(line.is_object()) << all.out;
    const std::string mode = line["mode"];
    ++lines_of[mode];
    EXPECT_GE(line["time_ms"].get<double>(), static_cast<double>(before_ns / 1000000)) << line;
  }
  EXPECT_EQ(lines_of, (std::map<std::string, int>{{"als", 3}, {"flicker", 3}, {"range", 3}}))
      << all.out;

  const auto handles = StreamedHandles(all.err);
  ASSERT_EQ(handles.size(), 3u) << all.err;
  const std::string log = daemon->LogText();
  for (const auto& [mode, forms] : handles) {
    SCOPED_TRACE(mode);
    EXPECT_NE(log.find("Enable handle " + forms.first + ","), std::string::npos) << log;
    EXPECT_NE(log.find("handle:" + forms.second + " "), std::string::npos) << log;
    EXPECT_EQ(std::stoll(forms.first), std::stoll(forms.second, nullptr, 16));
  }

  const Result human = RunToEnd({VESK_CTL, "stream", "range", "als", "--count", "2"}, dir.path());
  ASSERT_EQ(human.status, 0) << human.err;
  std::map<std::string, int> readable_of;
  std::istringstream in(human.out);
  for (std::string line; std::getline(in, line);) ++readable_of[line.substr(0, line.find(' '))];
  EXPECT_EQ(readable_of, (std::map<std::string, int>{{"als", 2}, {"range", 2}})) << human.out;
}

// Ctrl-C and SIGTERM end a stream with 128 + the signal, after Disable and
// Close of every handle; a reader that goes away ends it quietly with 0.
TEST(VeskctlStream, EndsCleanlyOnCtrlCSigtermAndAClosedPipe) {
  TestDirectory dir;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr);
  const auto no_handles_open = [&] {
    const Result dump = RunToEnd({VESK_CTL, "--json", "dump"}, dir.path());
    return nlohmann::json::parse(dump.out, nullptr, false)["handles"] == nlohmann::json::array();
  };
  size_t disables = 0;
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal);
    const std::filesystem::path out = dir.path() / "stream.out";
    const std::filesystem::path err = dir.path() / "stream.err";
    Child stream({VESK_CTL, "stream", "als", "range", "--period", "100"}, out, err);
    ASSERT_TRUE(WaitForFileText(out, "als ")) << ReadFile(err);
    ASSERT_TRUE(WaitForFileText(out, "range ")) << ReadFile(err);
    stream.Signal(signal);
    EXPECT_EQ(stream.Wait(), status) << ReadFile(err);
    disables += 2;
    EXPECT_TRUE(daemon->WaitForLine("veskservice", "DisableInternal handle", disables, kLimit));
    EXPECT_TRUE(no_handles_open());
    EXPECT_EQ(ReadFile(err).find("veskctl: streaming range"), ReadFile(err).rfind("veskctl: "))
        << ReadFile(err);  // nothing said after the start
  }

  // A reader that takes a line, and one that reads nothing while the stream
  // has an hour to its first reading: the stream ends without waiting for it.
  const std::pair<const char*, size_t> readers[] = {{"--period 200 | head -1", 1},
                                                    {"--period 3600000 | true", 0}};
  for (const auto& [reader, lines] : readers) {
    SCOPED_TRACE(reader);
    const std::filesystem::path err = dir.path() / "piped.err";
    const Result piped = RunToEnd({"/bin/bash", "-c",
                                   std::string("set -o pipefail; '") + VESK_CTL +
                                       "' stream als 2>'" + err.string() + "' " + reader},
                                  dir.path());
    EXPECT_EQ(piped.status, 0) << ReadFile(err);
    EXPECT_EQ(CountText(piped.out, "\n"), lines) << piped.out;
    EXPECT_EQ(ReadFile(err).find("veskctl: streaming als"), ReadFile(err).rfind("veskctl: "))
        << ReadFile(err);
    EXPECT_EQ(ReadFile(err).find("pipe"), std::string::npos) << ReadFile(err);
    EXPECT_TRUE(daemon->WaitForLine("veskservice", "DisableInternal handle", ++disables, kLimit));
    EXPECT_TRUE(no_handles_open());
  }
}

// No daemon runs: the commands that run until stopped end on Ctrl-C while
// they still wait for the service, not when the wait is over.
TEST(VeskctlStream, CtrlCWhileWaitingForTheServiceEndsAt130) {
  TestDirectory dir;
  const std::vector<std::vector<std::string>> commands = {
      {VESK_CTL, "--wait", "600", "stream", "all"},
      {VESK_CTL, "--wait", "600", "dump", "--watch"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[3]);
    const std::filesystem::path err = dir.path() / "waiting.err";
    Child waiting(command, dir.path() / "waiting.out", err);
    ASSERT_TRUE(WaitForFileText(err, "veskctl: waiting up to 600 s")) << ReadFile(err);
    waiting.Signal(SIGINT);
    EXPECT_EQ(waiting.Wait(std::chrono::seconds(30)), 130) << ReadFile(err);
  }
}

// Each refusal for a missing sensor names that mode's property; 'all'
// streams the modes there are and says which it left out.
TEST(VeskctlStream, AMissingSensorNamesItsPropertyAndAllLeavesItOut) {
  struct Case {
    const char* properties;
    const char* missing;
    const char* property;
    const char* present;
  };
  const Case cases[] = {
      {"", "als", "persist.vendor.camera.vesk_supported", "range"},
      {"persist.vendor.camera.vesk_supported=true\n"
       "persist.vendor.camera.vesk_range_supported=false\n",
       "range", "persist.vendor.camera.vesk_range_supported", "als"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    TestDirectory dir;
    vt::DaemonOptions options;
    options.properties = c.properties;
    const std::unique_ptr<vt::Daemon> daemon = StartDaemon(options);
    ASSERT_NE(daemon, nullptr);
    const Result refused = RunToEnd({VESK_CTL, "stream", c.missing}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(std::string("Open refused with -19 (ENODEV): this device has no")),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(std::string(c.property) + " was"), std::string::npos) << refused.err;

    const Result all = RunToEnd({VESK_CTL, "--json", "stream", "all", "--count", "1"}, dir.path());
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.err.find(std::string("veskctl: no ") + c.missing + " sensor on this device (" +
                           c.property + ")"),
              std::string::npos)
        << all.err;
    EXPECT_NE(all.out.find(std::string("\"mode\":\"") + c.present + "\""), std::string::npos)
        << all.out;
    EXPECT_EQ(all.out.find(std::string("\"mode\":\"") + c.missing + "\""), std::string::npos)
        << all.out;
  }
}

// Only -19 means a missing sensor: at the client limit, 'all' ends with the
// refusal it got instead of streaming on without the mode.
TEST(VeskctlStream, AllEndsOnARefusalOtherThanAMissingSensor) {
  TestDirectory dir;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr);
  const std::shared_ptr<aidl::android::vesk::IVESKService>& service = daemon->service();
  for (int i = 0; i < 10; ++i) {
    int32_t handle = 0;
    ASSERT_TRUE(service->Open(1, &handle).isOk());
    ASSERT_GT(handle, 0);
  }
  const Result all = RunToEnd({VESK_CTL, "stream", "all", "--count", "1"}, dir.path());
  EXPECT_EQ(all.status, 1);
  EXPECT_NE(all.err.find("veskctl: Open refused with -1 (EPERM): the daemon already serves 10"),
            std::string::npos)
      << all.err;
  EXPECT_EQ(all.err.find("sensor on this device"), std::string::npos) << all.err;
  EXPECT_EQ(all.out, "");
}

// A mode that has its count is switched off while the others still wait for
// theirs: here range, whose every read takes half a minute.
TEST(VeskctlStream, AModeDoneWithItsCountIsDisabledWhileTheOthersGoOn) {
  TestDirectory dir;
  const std::filesystem::path scene = dir.path() / "scene.txt";
  std::ofstream(scene) << "range_read_ms=30000\n";
  vt::DaemonOptions options;
  options.scene = scene;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon(options);
  ASSERT_NE(daemon, nullptr);
  const std::filesystem::path out = dir.path() / "stream.out";
  const std::filesystem::path err = dir.path() / "stream.err";
  Child stream({VESK_CTL, "stream", "all", "--count", "1"}, out, err);
  EXPECT_TRUE(daemon->WaitForLine("veskservice", "DisableWork mode 1,", 1, kLimit));
  EXPECT_TRUE(daemon->WaitForLine("veskservice", "DisableWork mode 2,", 1, kLimit));
  EXPECT_EQ(ReadFile(out).find("range "), std::string::npos) << ReadFile(out);
  EXPECT_FALSE(vt::HasLine(daemon->LogLines(), "veskservice", "DisableWork mode 3"));
  stream.Signal(SIGINT);
  EXPECT_EQ(stream.Wait(), 130) << ReadFile(err);
  EXPECT_EQ(CountText(ReadFile(out), "als "), 1u) << ReadFile(out);
  EXPECT_EQ(CountText(ReadFile(out), "flicker "), 1u) << ReadFile(out);
}

// On a machine's first run the registry directory appears only when the
// daemon registers, after its start-up pause: within --wait veskctl waits for
// the directory too, and says so meanwhile. (A directory that is wrong in any
// other way ends it at once: start_errors_test.)
TEST(VeskctlStream, WaitsForTheRegistryDirectoryThatTheDaemonMakes) {
  TestDirectory dir;
  const std::filesystem::path registry = vt::ProcessRegistry();
  ASSERT_TRUE(std::filesystem::remove(registry));
  const std::string missing =
      registry.string() + " (from $VESK_BINDER_DIR) does not exist: no service was ever registered";
  struct Case {
    const char* wait;
    bool waits;
  };
  for (const Case& c : {Case{"0", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.wait);
    const Result given_up = RunToEnd({VESK_CTL, "--wait", c.wait, "poll", "als"}, dir.path());
    EXPECT_EQ(given_up.status, 1);
    EXPECT_EQ(given_up.err.find("veskctl: waiting up to") != std::string::npos, c.waits)
        << given_up.err;
    // The last line says why the wait failed.
    const size_t last = given_up.err.rfind("\nveskctl: ") + 1;  // 0 for a single line
    EXPECT_EQ(given_up.err.substr(last).rfind("veskctl: " + missing, 0), 0u) << given_up.err;
  }
  EXPECT_FALSE(std::filesystem::exists(registry));  // only a daemon makes it

  const std::filesystem::path out = dir.path() / "stream.out";
  const std::filesystem::path err = dir.path() / "stream.err";
  Child stream({VESK_CTL, "--wait", "60", "stream", "als", "--count", "1"}, out, err);
  ASSERT_TRUE(WaitForFileText(err, "veskctl: for now: " + missing)) << ReadFile(err);
  // The kit waits for a registration in the registry it watches, which is
  // not there yet: veskctl's own wait is the one under test.
  vt::DaemonOptions options;
  options.await_registration = false;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon(options);
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(stream.Wait(), 0) << ReadFile(err) << daemon->LogText();
  EXPECT_EQ(CountText(ReadFile(out), "als "), 1u) << ReadFile(out);
}

TEST(VeskctlStream, EndsWithStatusOneWhenTheDaemonDies) {
  TestDirectory dir;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr);
  const std::filesystem::path out = dir.path() / "stream.out";
  const std::filesystem::path err = dir.path() / "stream.err";
  Child stream({VESK_CTL, "stream", "range", "--period", "100"}, out, err);
  ASSERT_TRUE(WaitForFileText(out, "range ")) << ReadFile(err);
  daemon->Kill(SIGKILL);
  EXPECT_EQ(stream.Wait(), 1);
  EXPECT_NE(ReadFile(err).find("veskctl: the daemon went away while streaming\n"),
            std::string::npos)
      << ReadFile(err);
}

TEST(VeskctlFlickerRaw, ADashWritesTheBufferToStandardOutputAndTheSummaryBeside) {
  TestDirectory dir;
  const std::unique_ptr<vt::Daemon> daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr);
  // --param is 0 unless given.
  const Result raw = RunToEnd({VESK_CTL, "flicker-raw", "--out", "-"}, dir.path());
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out.size(), 96000000u);
  EXPECT_EQ(raw.err.rfind("wrote 96000000 bytes to standard output; the read took ", 0), 0u)
      << raw.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "-"));
}

}  // namespace
}  // namespace vesk::e2e
