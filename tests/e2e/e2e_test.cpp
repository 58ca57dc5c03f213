// The whole road across processes: the daemon, veskctl and client processes
// on one private registry, the daemon's log read from its file.
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <veskservice/testing/fixture.h>
#include <veskservice/testing/recording_callback.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "processes.h"

namespace vesk::e2e {
namespace {

using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using nlohmann::json;

// The mode numbers that Open takes; the daemon's log lines print the same numbers, so "mode 3"
// there is range.
constexpr int32_t kAls = 1;
constexpr int32_t kFlicker = 2;
constexpr int32_t kRange = 3;

class Environment : public ::testing::Environment {
 public:
  // The registry, then the pool that receives the callbacks of the test
  // process's own handles.
  void SetUp() override { vt::StartThreadPool(); }
};
// Registered during static initialization, so it is in place before the tests run. googletest owns
// the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// A line that is not JSON becomes a discarded value instead of throwing, so a size check on the
// result counts lines, not valid objects. Empty text gives an empty vector.
std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(json::parse(line, nullptr, /*allow_exceptions=*/false));
  }
  return lines;
}

// A daemon the test starts, and this process as its client.
class EndToEnd : public vt::DaemonTest {
 protected:
  EndToEnd() : DaemonTest(std::nullopt) {}
  // Returns void because ASSERT_* needs it. A failure here ends just this function, so the tests
  // wrap their call in ASSERT_NO_FATAL_FAILURE too. A scene file must be written before the call.
  void StartDaemon(const std::string& scene = "") {
    vt::DaemonOptions options;
    options.scene = scene;
    ASSERT_NO_FATAL_FAILURE(DaemonTest::StartDaemon(options));
    service_ = service();
  }
  // The program's path goes first because Child runs argv[0]. The call blocks until veskctl exits
  // or the time limit passes, which shows as status -1.
  Result Veskctl(std::vector<std::string> args) {
    args.insert(args.begin(), VESK_CTL);
    return RunToEnd(args, dir_.path());
  }
  // Returns once the helper has printed its first line, so HelperLine can be read at once. The
  // name picks the output file and must differ between helpers of one test. The caller has to keep
  // the Child: its destructor kills the helper, which is what holds the handles.
  std::unique_ptr<Child> Helper(const std::string& name, int32_t mode, int count, int period) {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{VESK_CLIENT_HELPER, "hold", std::to_string(mode),
                                 std::to_string(count), std::to_string(period)},
        dir_.path() / (name + ".out"));
    // EXPECT, because ASSERT cannot be used in a function that returns a value; the tests check
    // the line itself afterwards.
    EXPECT_TRUE(WaitForFileText(dir_.path() / (name + ".out"), "\n")) << name;
    return child;
  }
  std::string HelperLine(const std::string& name) {
    std::string line = ReadFile(dir_.path() / (name + ".out"));
    // Without a newline find gives npos, and substr then returns the whole text.
    return line.substr(0, line.find('\n'));
  }

  TestDirectory dir_;
  std::shared_ptr<IVESKService> service_;
};

// Ten ALS readings 100 ms apart, each with its own tag and light level.
std::string AlsTrace() {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    const int level = 1000 + 100 * i;
    // For i = 0 this writes tag 1, timestamp 5000000000 and values [1001,1000,7,8,9]; for i = 9,
    // tag 10, timestamp 5900000000 and values [1901,1900,7,8,9]. The tag alone therefore tells
    // which values belong to a reading.
    text += R"({"mode":"als","tag":)" + std::to_string(i + 1) + R"(,"timestamp":)" +
            std::to_string(5000000000LL + i * 100000000LL) +
            R"(,"scale_a":100,"scale_b":16,"values":[)" + std::to_string(level + 1) + "," +
            std::to_string(level) + ",7,8,9]}\n";
  }
  return text;
}

TEST_F(EndToEnd, EventsOfTheSceneReachTheCallbackAtTheClientsPeriod) {
  const std::filesystem::path trace = dir_.path() / "als.jsonl";
  // The temporary stream is closed at the end of the statement, so the trace is on disk before the
  // daemon opens it.
  std::ofstream(trace) << AlsTrace();
  ASSERT_NO_FATAL_FAILURE(StartDaemon(trace));
  int32_t handle = 0;
  ASSERT_TRUE(service_->Open(kAls, &handle).isOk());
  ASSERT_GT(handle, 0);
  auto sink = ndk::SharedRefBase::make<vt::RecordingCallback>();
  int32_t result = -1;
  ASSERT_TRUE(service_->SetCallback(handle, sink, &result).isOk());
  ASSERT_EQ(result, 0);
  // The period is twice the trace's spacing, so readings may be skipped; the check on tags below
  // asks that they rise, not that they are consecutive.
  ASSERT_TRUE(service_->Enable(handle, 200, &result).isOk());
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(sink->WaitForEvents(5, kLimit));
  service_->Disable(handle);
  service_->Close(handle);

  const std::vector<Event> events = sink->Events();
  // The trace's readings, in order, none twice.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].tag, events[i - 1].tag);
  for (const Event& event : events) {
    SCOPED_TRACE(event.tag);
    ASSERT_GE(event.tag, 1);
    ASSERT_LE(event.tag, 10);
    // Inverts AlsTrace: tag 4 gives 1000 + 100 * 3 = 1300, so the values must be {1301, 1300, 7,
    // 8, 9}. These small whole numbers are exact in a float, so comparing with == is sound.
    const float level = 1000.0f + 100.0f * static_cast<float>(event.tag - 1);
    EXPECT_EQ(event.values, (std::vector<float>{level + 1, level, 7, 8, 9}));  // as written
    EXPECT_EQ(event.scale_a, 100.0f);
    EXPECT_EQ(event.scale_b, 16.0f);
  }
  // About one every 200 ms; only generous bounds.
  const auto times = sink->ArrivalTimes();
  // Five arrivals span four periods, nominally 800 ms; the bounds accept half of that up to five
  // times as much.
  const auto span = times[4] - times[0];
  EXPECT_GE(span, std::chrono::milliseconds(400));
  EXPECT_LE(span, std::chrono::milliseconds(4000));
}

TEST_F(EndToEnd, TenHandlesAcrossProcessesThenTheEleventhIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // Four range handles and three als handles in two other processes, with three flicker handles in
  // this one, make ten over three processes and three modes.
  auto four = Helper("four", kRange, 4, 500);
  auto three = Helper("three", kAls, 3, 500);
  // rfind with position 0 matches at the start of the text or not at all, so a result of 0 means
  // "starts with".
  ASSERT_EQ(HelperLine("four").rfind("ready ", 0), 0u) << HelperLine("four");
  ASSERT_EQ(HelperLine("three").rfind("ready ", 0), 0u) << HelperLine("three");
  std::vector<int32_t> mine;
  for (int i = 0; i < 3; ++i) {
    int32_t handle = 0;
    ASSERT_TRUE(service_->Open(kFlicker, &handle).isOk());
    ASSERT_GT(handle, 0);
    mine.push_back(handle);
  }
  // The refusal is not a binder error: the call's status is ok and the handle comes back as -1.
  int32_t eleventh = 0;
  ASSERT_TRUE(service_->Open(kRange, &eleventh).isOk());
  EXPECT_EQ(eleventh, -1);
  // A further process is refused as well, and veskctl turns the -1 into a message and exit status
  // 1.
  const Result refused = Veskctl({"poll", "range"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Open refused with -1 (EPERM): the daemon already serves 10"),
            std::string::npos)
      << refused.err;

  // The death of a process frees its three slots, each with its lines.
  three->Signal(SIGKILL);
  ASSERT_TRUE(daemon().WaitForLine("veskservice", "; disable sensor and remove client handle", 3,
                                   kLimit));
  // Exactly three: one death callback for each handle the process held, not one for the process.
  EXPECT_EQ(CountText(daemon().LogText(), " I veskservice: Receive binder death callback\n"), 3u);
  ASSERT_TRUE(service_->Open(kRange, &eleventh).isOk());
  EXPECT_GT(eleventh, 0);
  for (int32_t handle : mine) service_->Close(handle);
}

TEST_F(EndToEnd, AClientKilledWhileEnabledIsRemovedAndItsSensorPoweredDown) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto client = Helper("client", kRange, 1, 200);
  const std::string line = HelperLine("client");
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  // Skips the six characters of "ready ", so "ready 26" leaves "26".
  const std::string handle = line.substr(6);
  const Result before = Veskctl({"dump"});
  ASSERT_EQ(before.status, 0) << before.err;
  // In decimal and in hex, as the daemon's lines write it.
  char both[48];
  // Handle 26 becomes "26 (0x1a)".
  std::snprintf(both, sizeof(both), "%s (0x%x)", handle.c_str(),
                static_cast<unsigned>(std::stoul(handle)));
  // Shows that the dump lists the handle while its client lives; without this, its absence after
  // the kill would prove nothing.
  EXPECT_NE(before.out.find(std::string("handle ") + both + ": mode range"), std::string::npos)
      << before.out;

  client->Signal(SIGKILL);
  ASSERT_TRUE(daemon().WaitForLine(
      "veskservice", "client " + handle + " mode 3 died; disable sensor and remove client handle",
      1, kLimit));
  const std::string log = daemon().LogText();
  // Each find gives the first position in the log. A missing callback line would give npos, the
  // largest size_t, and so fail the comparison too.
  EXPECT_LT(log.find(" I veskservice: Receive binder death callback\n"),
            log.find("client " + handle + " mode 3 died"));
  // The work loop logs the switch-off once the sampling thread is joined.
  char hex[16];
  // The switch-off line writes the handle in bare hex, where the "died" line has it in decimal:
  // handle 26 is "handle:1a" here.
  std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(std::stoul(handle)));
  ASSERT_TRUE(daemon().WaitForLine(
      "veskservice", std::string("DisableWork mode 3, enable count 0, handle:") + hex, 1, kLimit));
  // Taken after the switch-off line has appeared; a dump straight after the kill could still find
  // the sensor running.
  const Result after = Veskctl({"dump"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out.find("handle " + handle), std::string::npos) << after.out;
  // The inner find starts the search at range's own section, so the same line under an earlier
  // mode does not count. If the section is missing, the search starts at npos and the check fails.
  EXPECT_NE(after.out.find("    no periods asked\n", after.out.find("range: enable count 0, ")),
            std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("sampling thread stopped"), std::string::npos) << after.out;
}

TEST_F(EndToEnd, VeskctlCommandsAgainstTheRunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const Result poll = Veskctl({"--json", "poll", "range"});
  ASSERT_EQ(poll.status, 0) << poll.err;
  const std::vector<json> polled = JsonLines(poll.out);
  ASSERT_EQ(polled.size(), 1u) << poll.out;
  EXPECT_EQ(polled[0]["mode"], "range");
  EXPECT_EQ(polled[0]["zone_count"], 4);
  EXPECT_EQ(polled[0]["zones"][0]["distance_mm"], 1200);  // the default scene

  const Result readable = Veskctl({"poll", "range"});
  ASSERT_EQ(readable.status, 0) << readable.err;
  EXPECT_NE(readable.out.find("  4 zones: 1200, 1250, 1180, 1400 mm\n"), std::string::npos)
      << readable.out;
  const Result grid = Veskctl({"poll", "range", "--grid"});
  EXPECT_NE(grid.out.find("| 1200 mm | 1250 mm |"), std::string::npos) << grid.out;

  const Result streamed = Veskctl({"--json", "stream", "als", "--count", "3", "--period", "100"});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  const std::vector<json> events = JsonLines(streamed.out);
  ASSERT_EQ(events.size(), 3u) << streamed.out;
  for (const json& event : events) {
    EXPECT_EQ(event["mode"], "als");
    EXPECT_NEAR(event["dim_light_estimate"].get<double>(), 250.0, 0.5);  // the default scene
    EXPECT_EQ(event["values"].size(), 5u);
  }

  const Result torch = Veskctl({"torch", "200"});
  EXPECT_EQ(torch.status, 0) << torch.err;
  EXPECT_EQ(torch.out, "torch state 200 applied to the light sensor\n");
  EXPECT_TRUE(daemon().WaitForLine("veskservice", "torch state changed to 200"));
  // The line is matched from its info level to its newline, so a longer number such as 2000 would
  // not pass.
  EXPECT_NE(daemon().LogText().find(" I veskservice: torch state changed to 200\n"),
            std::string::npos);

  const Result config =
      Veskctl({"--json", "range-config", "1", "2", "3", "4", "1", "0", "2", "8", "9", "10", "11"});
  EXPECT_EQ(config.status, 0) << config.err;
  // The eleven arguments must come back as numbers in the order given.
  EXPECT_EQ(JsonLines(config.out).at(0)["values"], json::parse("[1,2,3,4,1,0,2,8,9,10,11]"));

  const std::filesystem::path raw = dir_.path() / "raw.bin";
  const Result flicker = Veskctl({"--json", "flicker-raw", "--param", "3", "--out", raw});
  ASSERT_EQ(flicker.status, 0) << flicker.err;
  // The size is checked twice: as veskctl reports it, and in the file it wrote.
  EXPECT_EQ(JsonLines(flicker.out).at(0)["bytes"], 96000000);
  EXPECT_EQ(std::filesystem::file_size(raw), 96000000u);

  const Result usage = Veskctl({"poll", "lux"});
  EXPECT_EQ(usage.status, 2);
  // Compared whole, so nothing else may appear on stderr. A usage error exits with 2, while a
  // refusal by the daemon exits with 1.
  EXPECT_EQ(usage.err, "veskctl: unknown mode 'lux': use als, flicker or range\n");
}

TEST_F(EndToEnd, DumpShowsTheHandleOfARunningStreamAndNothingAfterIt) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::filesystem::path out = dir_.path() / "stream.out";
  Child stream({VESK_CTL, "stream", "als", "--period", "100"}, out, dir_.path() / "stream.err");
  // A printed reading proves that the stream's handle is open and enabled, so the dump cannot run
  // too early.
  ASSERT_TRUE(WaitForFileText(out, "dim-light estimate ")) << ReadFile(dir_.path() / "stream.err");

  const Result during = Veskctl({"dump"});
  ASSERT_EQ(during.status, 0) << during.err;
  EXPECT_NE(during.out.find(": mode als, period 100 ms, enabled, callback set"), std::string::npos)
      << during.out;
  const Result json_dump = Veskctl({"--json", "dump"});
  ASSERT_EQ(json_dump.status, 0);
  const std::vector<json> dumped = JsonLines(json_dump.out);
  ASSERT_EQ(dumped.size(), 1u) << json_dump.out;
  ASSERT_EQ(dumped[0]["handles"].size(), 1u) << json_dump.out;
  EXPECT_EQ(dumped[0]["handles"][0]["period_ms"], 100);

  stream.Signal(SIGINT);
  EXPECT_EQ(stream.Wait(), 130);  // Ctrl-C: disabled and closed, then the shell's status
  const Result after = Veskctl({"dump"});
  EXPECT_EQ(after.out.find(": mode als"), std::string::npos) << after.out;
}

TEST_F(EndToEnd, ARecordedStreamReplaysAsTheSameReadings) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const Result recorded = Veskctl({"--json", "stream", "als", "--count", "5", "--period", "200"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::filesystem::path trace = dir_.path() / "recorded.jsonl";
  // The output of "--json stream" is itself a valid trace, so it is written out unchanged.
  std::ofstream(trace) << recorded.out;
  service_.reset();  // a daemon of another scene, on the same registry

  ASSERT_NO_FATAL_FAILURE(StartDaemon(trace));
  // Asked faster than recorded, so that every replayed reading is delivered.
  const Result replayed = Veskctl({"--json", "stream", "als", "--count", "5", "--period", "50"});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  const std::vector<json> a = JsonLines(recorded.out);
  const std::vector<json> b = JsonLines(replayed.out);
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), 5u);
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    // The fields a replay must keep exactly; the timestamp is left out because the replay stamps
    // its own.
    for (const char* field : {"tag", "scale_a", "scale_b", "values"}) {
      EXPECT_EQ(a[i][field], b[i][field]) << field;
    }
    // Stamped on the replay's own clock: fresh, after the recording, and no
    // closer together than recorded (spacings are kept to the microsecond).
    EXPECT_LT(b[i]["age_ms"].get<int64_t>(), 5000);
    EXPECT_GT(b[i]["timestamp"].get<int64_t>(), a.back()["timestamp"].get<int64_t>());
    if (i > 0) {
      // Nanoseconds, with one microsecond allowed for rounding: readings recorded 200000700 ns
      // apart may replay 200000000 ns apart, 700 ns closer.
      EXPECT_GE(b[i]["timestamp"].get<int64_t>() - b[i - 1]["timestamp"].get<int64_t>(),
                a[i]["timestamp"].get<int64_t>() - a[i - 1]["timestamp"].get<int64_t>() - 1000);
    }
  }
}

// A hand-written hard case drives the daemon's own decisions: as the replayed
// light falls below the dim-light threshold, flicker switches to the long
// capture (which the simulated library answers with larger amplitudes).
TEST_F(EndToEnd, ReplayedFallingLightSwitchesFlickerToTheLongCapture) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(vt::BundledScene("dim_light_fall.jsonl")));
  int32_t als = 0;
  ASSERT_TRUE(service_->Open(kAls, &als).isOk());
  int32_t result = -1;
  ASSERT_TRUE(service_->Enable(als, 200, &result).isOk());  // keeps the light sampled
  ASSERT_EQ(result, 0);
  const Result flicker = Veskctl({"--json", "stream", "flicker", "--count", "25"});
  ASSERT_EQ(flicker.status, 0) << flicker.err;
  service_->Disable(als);
  std::vector<int> amplitudes;
  for (const json& event : JsonLines(flicker.out)) {
    amplitudes.push_back(event["peaks"][0]["amplitude"].get<int>());
  }
  ASSERT_FALSE(amplitudes.empty());
  EXPECT_EQ(amplitudes.front(), 800) << flicker.out;  // 60 lux: the short capture
  // The long capture may begin at any reading of the 25, since the moment the light crosses the
  // threshold relative to this stream is not fixed.
  EXPECT_NE(std::find(amplitudes.begin(), amplitudes.end(), 1600), amplitudes.end()) << flicker.out;
}

TEST(Trace, ABadTraceRefusesTheDaemonAtStartWithItsLine) {
  TestDirectory dir;
  const std::filesystem::path trace = dir.path() / "bad.jsonl";
  std::ofstream(trace) << R"({"mode":"als","timestamp":1,"values":[1,2,3,4,5]})"
                       << "\n\n"
                       << R"({"mode":"range","timestamp":2,"values":[2,0,0,0,0,0,0,0,1,0]})"
                       << "\n";
  vt::DaemonOptions options;
  options.scene = trace.string();
  std::string error;
  // Calls the kit directly, because the StartDaemon helpers would report the refusal, which is
  // wanted here, as a test failure.
  EXPECT_EQ(vt::Daemon::Start(options, &error), nullptr);
  EXPECT_NE(error.find("exited with status 2 before Stop"), std::string::npos) << error;
  EXPECT_NE(error.find("line 3: a range reading with 1 zones has 21 values"), std::string::npos)
      << error;
}

TEST(Veskctl, SaysWhatIsWrongWithoutADaemon) {
  TestDirectory dir;
  // A wait of 0 fails at once; the run below waits one second and must say so before it gives up.
  const Result missing = RunToEnd({VESK_CTL, "--wait", "0", "dump"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("the service \"veskservice\" is not registered; start the daemon"),
            std::string::npos)
      << missing.err;
  const Result waited = RunToEnd({VESK_CTL, "--wait", "1", "poll", "als"}, dir.path());
  EXPECT_EQ(waited.status, 1);
  EXPECT_NE(waited.err.find("waiting up to 1 s for the service"), std::string::npos);
  const Result help = RunToEnd({VESK_CTL, "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Commands:"), std::string::npos);
  // After a command, --help prints that command's usage instead of the general list.
  EXPECT_EQ(RunToEnd({VESK_CTL, "stream", "als", "--help"}, dir.path())
                .out.rfind("Usage: veskctl stream", 0),
            0u);
}

}  // namespace
}  // namespace vesk::e2e
