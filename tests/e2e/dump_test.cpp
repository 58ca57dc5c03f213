// The daemon's state dump and the freshness of its readings, through the
// daemon process and veskctl as a user meets them.
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <veskservice/testing/fixture.h>
#include <unistd.h>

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

using aidl::android::vesk::IVESKService;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int32_t kRange = 3;

json Parse(const std::string& line) { return json::parse(line, nullptr, false); }

std::vector<json> Lines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Parse(line));
  return lines;
}

// The simulated sensors stamp their readings with the steady clock, which is
// the same in every process.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

class DumpEndToEnd : public vt::DaemonTest {
 protected:
  DumpEndToEnd() : DaemonTest(std::nullopt) {}
  // Returns once the service is registered.
  void StartDaemon(const std::string& scene_text = "") {
    vt::DaemonOptions options;
    if (!scene_text.empty()) {
      options.scene = dir_.path() / "scene.txt";
      std::ofstream(options.scene) << scene_text;
    }
    ASSERT_NO_FATAL_FAILURE(DaemonTest::StartDaemon(options));
  }
  Result Veskctl(std::vector<std::string> args) {
    args.insert(args.begin(), VESK_CTL);
    return RunToEnd(args, dir_.path());
  }
  json DumpJson() {
    const Result dump = Veskctl({"--json", "dump"});
    const json state = Parse(dump.out);
    EXPECT_EQ(dump.status, state["busy"] == true ? 1 : 0) << dump.err;  // busy: try again
    EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 1) << dump.out;
    return state;
  }
  // The mode's sensor switched off for the `count`th time.
  bool WaitForSwitchOff(int mode, size_t count) {
    return daemon().WaitForLine(
        "veskservice", "DisableWork mode " + std::to_string(mode) + ", enable count 0,", count,
        kLimit);
  }

  TestDirectory dir_;
};

// A mode switched off keeps its last sample, which the daemon serves at once
// to a handle enabled later; veskctl leaves out readings stamped before its
// own Enable, so it shows only readings taken after it.
TEST_F(DumpEndToEnd, APollAndAStreamAfterTheSensorWasOffGetAReadingTakenAfterTheirEnable) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::pair<const char*, int> modes[] = {{"als", 1}, {"flicker", 2}};
  for (const auto& [mode, number] : modes) {
    SCOPED_TRACE(mode);
    const Result first = Veskctl({"--json", "stream", mode, "--count", "2", "--period", "100"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(WaitForSwitchOff(number, 1));

    const int64_t before_poll = NowNs();
    const Result poll = Veskctl({"--json", "poll", mode});
    ASSERT_EQ(poll.status, 0) << poll.err;
    EXPECT_GE(Parse(poll.out)["timestamp"].get<int64_t>(), before_poll) << poll.out;
    ASSERT_TRUE(WaitForSwitchOff(number, 2));

    const int64_t before_stream = NowNs();
    const Result stream = Veskctl({"--json", "stream", mode, "--count", "1"});
    ASSERT_EQ(stream.status, 0) << stream.err;
    EXPECT_GE(Parse(stream.out)["timestamp"].get<int64_t>(), before_stream) << stream.out;
  }
}

TEST_F(DumpEndToEnd, TheJsonDumpNamesAStreamsOpenerAndTheProperties) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon("lux=40\n"));
  const std::filesystem::path out = dir_.path() / "stream.out";
  Child stream({VESK_CTL, "--json", "stream", "als", "--period", "100"}, out,
               dir_.path() / "stream.err");
  ASSERT_TRUE(WaitForFileText(out, "\"mode\":\"als\"", 2)) << ReadFile(dir_.path() / "stream.err");

  const json state = DumpJson();
  ASSERT_EQ(state["handles"].size(), 1u) << state;
  const json& handle = state["handles"][0];
  EXPECT_EQ(handle["opener_pid"], stream.pid());
  EXPECT_EQ(handle["opener_uid"], getuid());
  EXPECT_EQ(handle["mode"], "als");
  EXPECT_EQ(handle["period_ms"], 100);
  EXPECT_EQ(handle["state"], "enabled");
  EXPECT_EQ(handle["callback"], true);
  EXPECT_GE(handle["events_delivered"].get<int>(), 1);
  EXPECT_EQ(state["modes"]["als"]["sampling"], true);
  EXPECT_LT(state["modes"]["als"]["latest_sample"]["age_ms"].get<int>(), 5000);
  EXPECT_EQ(state["properties"]["persist.vendor.camera.vesk_supported"], true);

  // --watch: one object a line, once a second, until Ctrl-C.
  const std::filesystem::path watched = dir_.path() / "watch.out";
  Child watch({VESK_CTL, "--json", "dump", "--watch"}, watched);
  ASSERT_TRUE(WaitForFileText(watched, "\"service\":\"veskservice\"", 2));
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 130);
  for (const json& line : Lines(ReadFile(watched))) EXPECT_EQ(line["busy"], false) << line;
  // As text, each redraw begins with when it was drawn.
  const std::filesystem::path watched_text = dir_.path() / "watch.txt";
  Child watch_text({VESK_CTL, "dump", "--watch"}, watched_text);
  ASSERT_TRUE(WaitForFileText(watched_text, "CLIENTS", 2));
  watch_text.Signal(SIGINT);
  EXPECT_EQ(watch_text.Wait(), 130);
  EXPECT_EQ(ReadFile(watched_text).rfind("veskctl dump --watch: drawn at ", 0), 0u)
      << ReadFile(watched_text);

  stream.Signal(SIGINT);
  EXPECT_EQ(stream.Wait(), 130);
  EXPECT_EQ(DumpJson()["handles"], json::array());
}

// A raw read holds the service lock for 12 s: a dump says "busy" instead of
// waiting into the lock's fatal limit, and the read's client gets its data.
TEST_F(DumpEndToEnd, ADumpDuringALongRawReadAnswersBusyAndTheDaemonLives) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon("flicker_raw_read_ms=12000\n"));
  const std::filesystem::path raw = dir_.path() / "raw.bin";
  Child reader({VESK_CTL, "flicker-raw", "--param", "0", "--out", raw}, dir_.path() / "raw.out");
  bool busy = false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!busy && Clock::now() < deadline) busy = DumpJson()["busy"] == true;
  EXPECT_TRUE(busy);
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_EQ(std::filesystem::file_size(raw), 96000000u);
  EXPECT_EQ(DumpJson()["busy"], false);
  EXPECT_FALSE(vt::HasLine(daemon().LogLines(), "veskservice", "Check failed"));
}

// Ten Opens and Closes of this client, in rounds while the dump runs.
Clock::duration TenOpensAndCloses(IVESKService& service) {
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    int32_t handle = 0;
    EXPECT_TRUE(service.Open(1, &handle).isOk());
    EXPECT_GT(handle, 0);
    EXPECT_TRUE(service.Close(handle).isOk());
  }
  return Clock::now() - start;
}

// The range work loop joins a 10 s read while it switches the sensor off;
// the dump waits for it a bounded time with the service lock released.
TEST_F(DumpEndToEnd, OpensAndClosesDuringADumpAgainstABusyWorkLoopAreNotHeldUp) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon("range_read_ms=10000\n"));
  std::shared_ptr<IVESKService> service =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_checkService("veskservice")));
  ASSERT_NE(service, nullptr);
  const Clock::duration alone = TenOpensAndCloses(*service);

  int32_t range = 0;
  int32_t result = -1;
  ASSERT_TRUE(service->Open(kRange, &range).isOk());
  ASSERT_TRUE(service->Enable(range, 100, &result).isOk());
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(daemon().WaitForLine("veskservice", "EnableWork mode 3, enable count 1,"));
  ASSERT_TRUE(service->Disable(range).isOk());  // joins the read in progress

  const std::filesystem::path out = dir_.path() / "dump.out";
  Child dump({VESK_CTL, "dump"}, out);
  Clock::duration slowest{};
  const auto dump_start = Clock::now();
  int rounds = 0;
  // The dump prints its text at once, when it ends.
  while (rounds == 0 || ReadFile(out).empty()) {
    slowest = std::max(slowest, TenOpensAndCloses(*service));
    ++rounds;
  }
  EXPECT_EQ(dump.Wait(), 0);
  EXPECT_NE(ReadFile(out).find("  range: busy, its work loop is switching the sensor"),
            std::string::npos)
      << ReadFile(out);
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
  };
  std::printf(
      "ten Opens and Closes: %.1f ms alone; during the dump %.1f ms on average, %.1f ms at most "
      "(%d rounds)\n",
      ms(alone), ms(Clock::now() - dump_start) / rounds, ms(slowest), rounds);
  EXPECT_LT(ms(slowest), ms(alone) + 500);
  service->Close(range);
}

}  // namespace
}  // namespace vesk::e2e
