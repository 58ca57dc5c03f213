// The service's state as the dump tool shows it, read through the binder's
// dump transaction: its text and JSON forms, what each mode's latest sample
// is, and that a busy service holds up neither the dump nor other clients.
#include "state_dump.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace android::vesk::binder::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sets up service state through the fixture's proxy, asks the same proxy for a dump and compares
// the answer with what was set up. Dump() collects the output in a memory file, and DumpJson()
// fetches the JSON form through it and parses it. Tests of stale or busy states hold a simulated
// read first, start the operation that runs into it, wait until the read is really held, dump, and
// then release it; in another order the state under test may not exist yet. JSON quoting is
// checked apart, on a table of strings with no service running.
class DumpTest : public ServiceTest {
 protected:
  // The dump's output; `status` gets the dump's own result.
  std::string Dump(std::vector<const char*> args = {}, binder_status_t* status = nullptr) {
    // Each call has a memory file of its own, so dumps running at the same time on two threads
    // cannot mix their output.
    const int fd = memfd_create("dump", MFD_CLOEXEC);
    const binder_status_t result =
        client_->dump(fd, args.data(), static_cast<uint32_t>(args.size()));
    if (status != nullptr) *status = result;
    // A caller that passes `status` checks the result itself, as the bad-argument test does; for
    // the others anything but STATUS_OK is a failure here. A busy answer therefore counts as a
    // successful dump.
    if (status == nullptr) {
      EXPECT_EQ(result, STATUS_OK);
    }
    // The dump writes through the file offset, so the offset afterwards is the output's length.
    // pread then reads from 0 without having to rewind.
    std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    return text;
  }
  json DumpJson() {
    const std::string text = Dump({"--json"});
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    // Malformed output gives a discarded value instead of an exception, and a later check such as
    // is_object() then fails in the ordinary way.
    return json::parse(text, nullptr, /*allow_exceptions=*/false);
  }
};

// Looks for each fragment anywhere in the text, so neither the order of the fragments nor what
// stands between them is checked. A fragment may span several lines, which does pin those lines
// together.
void ExpectLines(const std::string& text, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

size_t CountLines(const std::string& text, const std::string& start) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.rfind(start, 0) == 0 ? 1 : 0;
  return count;
}

void ExpectWithinColumns(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), kDumpTextColumns) << line;
  }
}

// The properties show as the daemon acted on them: "1" as true, the range
// property's default for a property not set.
TEST_F(DumpTest, ShowsTheSameStateAsTextAndAsJsonAndChangesNothing) {
  Start({{kSpectral, "1"}});
  const int32_t als = Open(kAls);
  const int32_t range = Open(kRangeMode);
  const int32_t reader = Open(kAls);  // never enabled: reads with PollOnce only
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  ASSERT_EQ(0, SetCallback(als, callback));
  ASSERT_EQ(0, EnableLowPower(als, true));
  ASSERT_EQ(0, Enable(als, 200));
  ASSERT_TRUE(callback->WaitForEvents(2));  // the first OnEvent has returned, and counted
  ASSERT_TRUE(client_->SetTorchLightState(300).isOk());
  int32_t result = -1;
  ASSERT_TRUE(
      client_->ConfigureParameters(range, {1, 2, 3, 4, 1, 0, 2, 8, 9, 10, 11}, &result).isOk());
  ASSERT_EQ(result, 0);

  // Each handle in decimal and in hex, as the daemon's lines write it.
  const std::string a = Format("%d (0x%x)", als, als);
  const std::string ids = " uid " + std::to_string(getuid());
  const std::string opener = "    opener pid " + std::to_string(getpid()) + ids;
  const std::string text = Dump();
  ExpectLines(
      text,
      {"CLIENTS: 3 of 10 handles open\n",
       "  handle " + a + ": mode als, period 200 ms, enabled, callback set\n" + opener + ", ",
       "  handle " + Format("%d (0x%x)", range, range) +
           ": mode range, period 0 ms, disabled, no callback\n" + opener + ", 0 events delivered\n",
       "SERVICE\n  low power: on\n  display: off (internal handle ",
       "  torch: state 300 (the sensor got 44)\n",
       // By name, as veskctl range-config shows them.
       "  last range configuration:\n"
       "    dword_1=1 dword_2=2 dword_3=3 dword_4=4\n"
       "    flag_1=on flag_2=off flag_3=off\n"
       "    dword_5=8 dword_6=9 dword_7=10 dword_8=11\n",
       "MODES (times in s of the daemon's steady clock)\n"
       "  als: enable count 1, active period 200 ms, sampling thread running\n"
       "    handle " +
           a +
           " asks 200 ms\n"
           "    latest sample valid, read at ",
       " ms ago\n  flicker: enable count 0, active period 1000 ms, sampling thread stopped\n"
       "    no periods asked\n    no sample yet\n",
       "  range: enable count 0, active period 1000 ms, sampling thread stopped\n"
       "    no periods asked\n    no sample yet\n",
       "PROPERTIES (as read at start)\n"
       "  persist.vendor.camera.vesk_supported = true\n"
       "  persist.vendor.camera.vesk_range_supported = true\n"});
  ExpectWithinColumns(text);
  EXPECT_EQ(Dump().find('{'), std::string::npos);

  const json state = DumpJson();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["client_limit"], 10);
  ASSERT_EQ(state["handles"].size(), 3u);
  const auto handle = std::find_if(state["handles"].begin(), state["handles"].end(),
                                   [&](const json& h) { return h["handle"] == als; });
  ASSERT_NE(handle, state["handles"].end());
  EXPECT_EQ((*handle)["handle_hex"], Format("0x%x", als));
  EXPECT_EQ((*handle)["mode"], "als");
  EXPECT_EQ((*handle)["period_ms"], 200);
  EXPECT_EQ((*handle)["state"], "enabled");
  EXPECT_EQ((*handle)["callback"], true);
  EXPECT_EQ((*handle)["opener_pid"], getpid());
  EXPECT_EQ((*handle)["opener_uid"], getuid());
  EXPECT_GE((*handle)["events_delivered"].get<int>(), 1);
  EXPECT_EQ(state["low_power"], true);
  EXPECT_EQ(state["display_on"], false);
  EXPECT_EQ(state["torch"], json::parse(R"({"state":300,"applied":44})"));
  EXPECT_EQ(state["range_config"], json::parse("[1,2,3,4,1,0,2,8,9,10,11]"));
  const json& modes = state["modes"];
  EXPECT_EQ(modes["als"]["enable_count"], 1);
  EXPECT_EQ(modes["als"]["handle_periods"],
            json::parse(R"([{"handle":)" + std::to_string(als) + R"(,"handle_hex":")" +
                        Format("0x%x", als) + R"(","period_ms":200,"display":false}])"));
  EXPECT_EQ(modes["als"]["active_period_ms"], 200);
  EXPECT_EQ(modes["als"]["sampling"], true);
  EXPECT_GE(modes["als"]["latest_sample"]["age_ms"].get<int>(), 0);
  EXPECT_EQ(modes["flicker"]["latest_sample"], nullptr);
  EXPECT_EQ(modes["range"]["sampling"], false);
  EXPECT_EQ(state["properties"],
            json::parse(R"({"persist.vendor.camera.vesk_supported":true,)"
                        R"("persist.vendor.camera.vesk_range_supported":true})"));
  EXPECT_FALSE(state.contains("host"));

  // Nothing served: the stored sample is still new for a handle that only polls.
  Event event{};
  EXPECT_EQ(0, PollOnce(reader, &event));
  Disable(als);
  for (int32_t h : {als, range, reader}) Close(h);
  EXPECT_EQ(DumpJson()["handles"], json::array());
}

TEST_F(DumpTest, EachModeShowsItsOwnLatestSample) {
  Start({{kSpectral, "true"}});
  ALSResult als{};
  als.valid = true;
  als.timestamp = 111;
  als.factor_1 = als.factor_2 = 1;
  sim::ScriptAls(als);
  FlickerResult flicker{};
  flicker.valid = true;
  flicker.timestamp = 222;
  sim::ScriptFlicker(flicker);
  hux::MultiRangingData range{};
  range.valid = true;
  range.timestamp = 333;
  sim::ScriptRange(range);
  std::vector<int32_t> handles;
  for (int32_t mode : {kAls, kFlicker, kRangeMode}) {
    handles.push_back(Open(mode));
    ASSERT_EQ(0, Enable(handles.back(), 600000));  // one read each, then a long pause
    Event event{};
    ASSERT_TRUE(PollUntilServed(handles.back(), &event));
  }
  const json modes = DumpJson()["modes"];
  EXPECT_EQ(modes["als"]["latest_sample"]["timestamp"], 111) << modes;
  EXPECT_EQ(modes["flicker"]["latest_sample"]["timestamp"], 222) << modes;
  EXPECT_EQ(modes["range"]["latest_sample"]["timestamp"], 333) << modes;
  for (const char* mode : {"als", "flicker", "range"}) {
    EXPECT_EQ(modes[mode]["latest_sample"]["valid"], true) << mode;
  }
}

// What the dump says each handle was handed is what its client received, and
// the latest sample's age runs from its read, which came before the client
// had it.
TEST_F(DumpTest, CountsWhatEachClientReceivedAndAgesTheSampleFromItsRead) {
  Start({{kSpectral, "true"}});
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  const int32_t sampler = Open(kAls);
  const int32_t streamed = Open(kAls);
  const int32_t polled = Open(kAls);
  const Clock::time_point enabled = Clock::now();
  ASSERT_EQ(0, Enable(sampler, 600000));  // one read, then a long pause
  Event first{};
  ASSERT_TRUE(PollUntilServed(sampler, &first));
  ASSERT_EQ(0, SetCallback(streamed, callback));
  ASSERT_EQ(0, Enable(streamed, 600000));
  ASSERT_TRUE(callback->WaitForEvents(1));
  const Clock::time_point received = Clock::now();
  Event event{};
  ASSERT_EQ(0, PollOnce(polled, &event));
  EXPECT_EQ(callback->Events()[0].timestamp, event.timestamp);
  EXPECT_EQ(first.timestamp, event.timestamp);
  EXPECT_EQ(-61, PollOnce(polled, &event));  // nothing new: not counted
  // The age is the subject here: let some of it pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const Clock::time_point before = Clock::now();
  const json state = DumpJson();
  const Clock::time_point after = Clock::now();
  const int64_t age = state["modes"]["als"]["latest_sample"]["age_ms"].get<int64_t>();
  EXPECT_GE(age, ms(before - received));
  EXPECT_LE(age, ms(after - enabled) + 1);
  std::map<int32_t, uint64_t> delivered;
  for (const json& handle : state["handles"]) {
    delivered[handle["handle"].get<int32_t>()] = handle["events_delivered"].get<uint64_t>();
  }
  EXPECT_EQ(delivered[streamed], callback->Events().size());
  EXPECT_EQ(delivered[polled], 1u);
  EXPECT_EQ(delivered[sampler], 1u);
  Disable(streamed);
  Disable(sampler);
}

// A raw read holds the service lock for as long as the sensor takes: the
// dump gives up on it after about a second instead of waiting (or aborting),
// and a second dump meanwhile does not wait at all.
TEST_F(DumpTest, AnswersBusyWhileAnOperationHoldsTheService) {
  Start({{kSpectral, "true"}});
  const int32_t flicker = Open(kFlicker);
  sim::HoldReads(sim::Read::kFlickerRaw);
  auto raw = std::async(std::launch::async, [&] {
    std::vector<int8_t> data;
    int32_t result = -1;
    return client_->GetFlickerRawData(flicker, 0, &data, &result).isOk() && result == 0;
  });
  ASSERT_TRUE(sim::WaitForHeldRead(sim::Read::kFlickerRaw));
  const auto start = Clock::now();
  EXPECT_EQ(Dump(), "veskservice: busy: " + std::string(kBusyService) + "; try again\n");
  // The limit is generous against the wait of about a second; a dump that waited for the held read
  // would not return at all, as the release comes later.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  auto other = std::async(std::launch::async, [&] { return DumpJson()["reason"]; });
  const json reason = DumpJson()["reason"];
  // Either dump may come first, so the reasons are compared as a set. If both gave the same
  // reason, the set would have one element and the check would fail.
  EXPECT_EQ(std::set<json>({reason, other.get()}), std::set<json>({kBusyService, kBusyDumping}));
  // A later dump on its own gets the service reason again, so the earlier ones have left no dump
  // marked as running. Comparing the whole object also shows that a busy answer carries no partial
  // state.
  EXPECT_EQ(DumpJson(), json::parse(R"({"service":"veskservice","busy":true,"reason":")" +
                                    std::string(kBusyService) + "\"}"));
  // Has to precede raw.get(), which would otherwise wait for a read that nobody releases.
  sim::ReleaseReads(sim::Read::kFlickerRaw);
  EXPECT_TRUE(raw.get());
  EXPECT_EQ(DumpJson()["busy"], false);
  Close(flicker);
}

// A switch-off waits for the read in progress with its work lock held; the
// dump waits for it only a bounded time, and never with the service lock
// held, so other clients' calls go on meanwhile.
TEST_F(DumpTest, AWorkLoopStuckOnTheSensorHoldsUpNeitherTheDumpNorOtherClients) {
  Start({{kSpectral, "true"}});
  sim::HoldReads(sim::Read::kRange);
  const int32_t range = Open(kRangeMode);
  ASSERT_EQ(0, Enable(range, 100));
  ASSERT_TRUE(sim::WaitForHeldRead(sim::Read::kRange));
  Disable(range);
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Enable", 2));  // Enable(false), then the join

  std::atomic<bool> dumped{false};
  std::string busy;
  std::thread dump([&] {
    busy = Dump();
    dumped = true;
  });
  // Opens and Closes all through the dump: none waits for it.
  Clock::duration slowest{};
  int rounds = 0;
  while (!dumped) {
    const auto start = Clock::now();
    Close(Open(kAls));
    slowest = std::max(slowest, Clock::now() - start);
    ++rounds;
  }
  dump.join();
  EXPECT_LT(slowest, std::chrono::milliseconds(300)) << rounds << " rounds";
  ExpectLines(busy, {"  range: busy, its work loop is switching the sensor; active period 100 ms\n"
                     "    no sample yet\n",
                     "  als: enable count 0"});
  sim::ReleaseReads(sim::Read::kRange);
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Uninit", 1));
  EXPECT_NE(Dump().find("  range: enable count 0, active period 100 ms, sampling thread stopped\n"
                        "    no periods asked\n"),
            std::string::npos);
  Close(range);
}

TEST_F(DumpTest, NamesTheSensorsTheDeviceLacks) {
  // One property governs both als and flicker, while range stays present without a property of its
  // own being set.
  Start({{kSpectral, "false"}});
  ExpectLines(Dump(), {"  als: no sensor\n", "  flicker: no sensor\n", "  range: enable count 0"});
  const json modes = DumpJson()["modes"];
  EXPECT_EQ(modes["als"], json::parse(R"({"sensor":false})"));
  EXPECT_EQ(modes["range"]["sensor"], true);
}

// As platform services take them: the platform's dump tool passes arguments
// of its own, which are ignored.
TEST_F(DumpTest, TakesDumpsysArguments) {
  Start({{kSpectral, "true"}});
  EXPECT_EQ(Dump({"-h"}), DumpUsage());
  EXPECT_EQ(Dump({"--bogus", "-h"}), DumpUsage());
  EXPECT_EQ(Dump({"--json", "--bogus"}).rfind(R"({"service":"veskservice",)", 0), 0u);
  EXPECT_EQ(Dump({"foo"}).rfind("veskservice\n\nCLIENTS: 0 of 10", 0), 0u);
  EXPECT_EQ(Dump().rfind("veskservice\n\nCLIENTS: 0 of 10", 0), 0u);
}

// The widest values each field can hold, every handle the daemon can have,
// each mode in each of its states: no line of the text is wider than the
// bound.
TEST(DumpText, KeepsEveryLineWithinTheColumnsWhateverTheValues) {
  DumpState state;
  state.client_limit = 10;
  state.internal_handle = INT32_MAX;
  state.torch_state = INT32_MIN;
  state.range_config = std::vector<int32_t>(11, INT32_MIN);
  for (int32_t i = 0; i < 10; ++i) {
    state.handles.push_back(
        DumpHandle{INT32_MAX - i, 2, INT32_MIN, true, true, INT32_MIN, UINT32_MAX, UINT64_MAX});
  }
  const DumpSample sample{false, INT64_MIN, INT64_MAX / 1000000, INT64_MAX / 1000000};
  DumpMode busy{};
  busy.mode = 1;
  busy.work_loop_busy = true;
  busy.active_period_ms = INT32_MIN;
  busy.latest = sample;
  DumpMode full = busy;
  full.mode = 2;
  full.work_loop_busy = false;
  full.enable_count = INT32_MIN;
  for (const DumpHandle& h : state.handles) full.handle_periods[h.handle - 10] = INT32_MIN;
  full.handle_periods[state.internal_handle] = INT32_MIN;
  DumpMode absent{};
  absent.mode = INT32_MIN;
  absent.has_sensor = false;
  state.modes = {busy, full, absent};
  state.properties = {{"persist.vendor.camera.vesk_range_supported", true}};
  const std::string text = DumpText(state);
  ExpectWithinColumns(text);
  EXPECT_EQ(CountLines(text, "    handle "), 11u) << text;  // one line each
}

struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};

// Prints the case by name, since the texts hold control characters and broken UTF-8 that would
// garble a failure message.
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.name; }

class Quote : public testing::TestWithParam<QuoteCase> {};

// Every output parses as JSON; valid text comes back unchanged.
TEST_P(Quote, GivesValidJson) {
  const QuoteCase& c = GetParam();
  const std::string quoted = JsonQuote(c.text);
  EXPECT_EQ(quoted, c.quoted);
  const json parsed = json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(parsed.is_string()) << quoted;
  // A replaced byte cannot be recovered from the output, so the round trip is checked just for
  // cases without a replacement.
  if (c.quoted.find("\\ufffd") == std::string::npos) {
    EXPECT_EQ(parsed.get<std::string>(), c.text);
  }
}

// Texts with an explicit length are built that way so that a NUL counts as content: "a\0b" with
// length 3 keeps its last letter. In the malformed cases each bad byte gets its own replacement,
// so a three-byte surrogate gives three and a sequence cut after two bytes gives two.
INSTANTIATE_TEST_SUITE_P(
    Cases, Quote,
    testing::Values(QuoteCase{"Plain", "/tmp/vesk scene.txt", "\"/tmp/vesk scene.txt\""},
                    QuoteCase{"QuotesAndBackslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    QuoteCase{"Controls", std::string("l1\nl2\t\r\x01\x1f", 9),
                              "\"l1\\nl2\\t\\r\\u0001\\u001f\""},
                    QuoteCase{"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
                    QuoteCase{"Utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
                              "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
                    QuoteCase{"StrayByte", "a\xff", "\"a\\ufffd\""},
                    QuoteCase{"CutSequence", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
                    QuoteCase{"Overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
                    QuoteCase{"Surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
                    QuoteCase{"PastTheLastCodePoint", "\xf4\x90\x80\x80",
                              "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace android::vesk::binder::test
