// Traces as scenes: JSON lines of events back into library records, and their
// replay in order at their recorded spacing.
#include <gtest/gtest.h>
#include <sim_sensors/control.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace vesk::host::sim {
namespace {

using std::chrono::milliseconds;

// The lux key belongs to no field of the record and must not make the line fail.
constexpr char kAlsLine[] =
    R"({"mode":"als","tag":7,"timestamp":1000000,"scale_a":100,"scale_b":16,)"
    R"("values":[1,2,3,5,4],"lux":250})";
// The values are pairs of first and second: 100 and 800 fill index 0, then 200 and 200 fill index
// 1.
constexpr char kFlickerLine[] =
    R"({"mode":"flicker","tag":3,"timestamp":5,"scale_a":1.5,"values":[100,800,200,200,0,0,0,0]})";
// One zone; values[6] (word_2) is signed, values[5] (word_1) unsigned.
constexpr char kRangeLine[] =
    R"({"mode":"range","timestamp":4242,"values":[4242,9,1,2,3,65535,-5,4,1,77,)"
    R"(6,-12,13,1200,3000,120,-7,1,2,3,4]})";

TEST(ParseTrace, TurnsEachModesEventBackIntoItsRecord) {
  Trace trace;
  std::string error;
  // Comment and blank lines are skipped. Each mode has its own list, so every reading here ends up
  // at index 0 of its own.
  ASSERT_TRUE(ParseTrace(std::string("# a hand-written trace\n\n") + kAlsLine + "\n" +
                             kFlickerLine + "\n" + kRangeLine + "\n",
                         &trace, &error))
      << error;
  ASSERT_EQ(trace.als.records.size(), 1u);
  const ALSResult& als = trace.als.records[0];
  EXPECT_EQ(als.tag, 7);
  EXPECT_EQ(als.timestamp, 1000000);
  EXPECT_EQ(als.factor_2, 100.0f);  // scale_a
  EXPECT_EQ(als.factor_1, 16.0f);   // scale_b
  // The event carries channel 4 before channel 3.
  EXPECT_EQ(std::vector<float>(als.channel, als.channel + 5), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(als.valid);

  ASSERT_EQ(trace.flicker.records.size(), 1u);
  const FlickerResult& flicker = trace.flicker.records[0];
  EXPECT_EQ(flicker.first[0], 100u);
  EXPECT_EQ(flicker.second[0], 800u);
  EXPECT_EQ(flicker.first[1], 200u);
  EXPECT_EQ(flicker.factor, 1.5f);
  EXPECT_EQ(flicker.tag, 3);

  ASSERT_EQ(trace.range.records.size(), 1u);
  const hux::MultiRangingData& range = trace.range.records[0];
  EXPECT_EQ(range.timestamp, 4242u);
  EXPECT_EQ(range.byte_1, 9);
  EXPECT_EQ(range.word_1, 65535);
  EXPECT_EQ(range.word_2, -5);
  EXPECT_EQ(range.byte_5, 4);
  EXPECT_EQ(range.zone_count, 1);
  EXPECT_EQ(range.dword_1, 77u);
  // The zone's eleven values start at values[10]: 6 is values[10], 1200 is values[13], and the
  // closing 4 is values[20].
  EXPECT_EQ(range.zones[0].byte_1, 6);
  EXPECT_EQ(range.zones[0].word_1, -12);
  EXPECT_EQ(range.zones[0].dword_1, 1200u);
  EXPECT_EQ(range.zones[0].word_3, -7);
  EXPECT_EQ(range.zones[0].byte_5, 4);
  EXPECT_TRUE(range.valid);
}

TEST(ParseTrace, RefusesABadLineWithItsNumberAndWhatWasWrong) {
  // Some cases rest on arithmetic. A range reading needs 10 values plus 11 for each zone, so one
  // zone makes 21. The last range stamp, in milliseconds, is 70000 - 4242 = 65758 after the one
  // before, which is over the 60 s limit. Stamps are compared within a mode: 999 is refused
  // because the als reading before it has 1000000.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no readings in the trace"},
      {"# only a comment\n", "no readings in the trace"},
      {std::string(kAlsLine) + "\n{\"mode\":\"als\",", "line 2: not JSON ("},
      {"[1,2]", "line 1: not a JSON object"},
      {R"({"mode":"lux","timestamp":1,"values":[]})",
       R"(line 1: "mode" must be "als", "flicker" or "range")"},
      {R"({"mode":"als","values":[1,2,3,4,5]})", R"(line 1: no "timestamp")"},
      {R"({"mode":"als","timestamp":-3,"values":[1,2,3,4,5]})",
       R"(line 1: "timestamp" must be a whole number from 0 to 4611686018427387904)"},
      {R"({"mode":"als","timestamp":1,"tag":300,"values":[1,2,3,4,5]})",
       R"(line 1: "tag" must be a whole number from 0 to 255)"},
      {R"({"mode":"als","timestamp":1,"scale_a":"big","values":[1,2,3,4,5]})",
       R"(line 1: "scale_a" must be a number)"},
      {R"({"mode":"als","timestamp":1})", R"(line 1: no "values" array)"},
      {R"({"mode":"als","timestamp":1,"values":[1,2,"3",4,5]})",
       R"(line 1: "values" must hold numbers only)"},
      {R"({"mode":"als","timestamp":1,"values":[1,2,3,4]})",
       R"(line 1: "values" holds 4 numbers, not 5)"},
      {R"({"mode":"flicker","timestamp":1,"values":[100,-1,0,0,0,0,0,0]})",
       "line 1: values[1] = -1 does not fit its field (a whole number from 0 to 4294967295)"},
      {R"({"mode":"flicker","timestamp":1,"values":[100.5,1,0,0,0,0,0,0]})",
       "line 1: values[0] = 100.5 does not fit its field (a whole number from 0 to 4294967295)"},
      {R"({"mode":"range","timestamp":1,"values":[1,0,0,0,0,0,0,0,5,0]})",
       "line 1: a range reading has at most 4 zones"},
      {R"({"mode":"range","timestamp":1,"values":[1,0,0,0,0,0,0,0,1,0]})",
       "line 1: a range reading with 1 zones has 21 values"},
      {R"({"mode":"range","timestamp":1,"values":[2,0,0,0,0,0,0,0,0,0]})",
       "line 1: values[0] must repeat the timestamp"},
      {R"({"mode":"range","timestamp":1,"values":[1,0,0,0,0,0,40000,0,0,0]})",
       "line 1: values[6] = 40000 does not fit its field (a whole number from -32768 to 32767)"},
      {std::string(kAlsLine) + "\n" + R"({"mode":"als","timestamp":999,"values":[1,2,3,4,5]})",
       R"(line 2: "timestamp" 999 is before the als reading before it (1000000))"},
      {std::string(kRangeLine) + "\n" +
           R"({"mode":"range","timestamp":70000,"values":[70000,0,0,0,0,0,0,0,0,0]})",
       "line 2: more than 60 s after the range reading before it"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Trace trace;
    // A mark that must survive, which catches a parser that clears or partly fills the trace
    // before it fails.
    trace.als.after = {std::chrono::microseconds(17)};
    std::string error;
    EXPECT_FALSE(ParseTrace(text, &trace, &error));
    // Compares only the beginning, as some expected texts, such as "not JSON (", stop before the
    // message does.
    EXPECT_EQ(error.substr(0, expected.size()), expected);
    EXPECT_EQ(trace.als.after,
              std::vector<std::chrono::microseconds>{std::chrono::microseconds(17)})
        << "untouched";
  }
}

TEST(ParseTrace, TheScenesShippedForDemosParse) {
  for (const char* name : {"dim_light_fall.jsonl", "flicker_100hz.jsonl"}) {
    SCOPED_TRACE(name);
    std::ifstream file(std::string(VESK_SCENES_DIR) + "/" + name);
    // Stops here if the file can't be opened, since an empty text would only be reported as a
    // trace without readings.
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    Trace trace;
    std::string error;
    EXPECT_TRUE(ParseTrace(text.str(), &trace, &error)) << error;
  }
}

// The trace of an ALS light level falling, 40 ms apart.
std::string FallingLight() {
  std::string text;
  const int levels[] = {400, 200, 100};
  // Gives tags 1 to 3 at 1.00, 1.04 and 1.08 s, written in nanoseconds. The sum is computed as an
  // int, which is enough for three levels but would overflow a 32-bit one from i = 29 on.
  for (int i = 0; i < 3; ++i) {
    text += R"({"mode":"als","tag":)" + std::to_string(i + 1) + R"(,"timestamp":)" +
            std::to_string(1000000000 + i * 40000000) +
            R"(,"scale_a":100,"scale_b":16,"values":[)" + std::to_string(levels[i]) + "," +
            std::to_string(levels[i]) + ",0,0,0]}\n";
  }
  return text;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The simulated libraries replaying `text`, with no read latency.
void ReplayScene(const std::string& text) {
  Reset();
  SetAllReadLatencies(milliseconds(0));
  // Starts from the scene as it is after the latencies were zeroed, not from a default Scene,
  // whose ALS read takes 30 ms.
  Scene scene = CurrentScene();
  auto trace = std::make_shared<Trace>();
  std::string error;
  // A fatal failure returns from this helper only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_TRUE(ParseTrace(text, trace.get(), &error)) << error;
  scene.trace = trace;
  SetScene(scene);
}

TEST(Replay, ReturnsTheReadingsInOrderAtTheirSpacingThenStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(ReplayScene(FallingLight()));
  AmbientLightSensor* als = AmbientLightSensor::Create();
  ASSERT_NE(als, nullptr);

  std::vector<ALSResult> read(5);
  const auto start = std::chrono::steady_clock::now();
  // Five reads of a trace of three, so the last two show that replay starts again at the first
  // reading.
  for (ALSResult& r : read) als->ReadSingleShot(&r, true, 30);
  const auto took = std::chrono::steady_clock::now() - start;
  // Four spacings of 40 ms: two inside the trace, one to start again, one more.
  EXPECT_GE(took, milliseconds(160));
  // Far above the 160 ms needed, to allow for a slow host and still notice a replay that waits
  // much too long.
  EXPECT_LT(took, milliseconds(5000));
  const int tags[] = {1, 2, 3, 1, 2};
  const float levels[] = {400, 200, 100, 400, 200};
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].tag, tags[i]);
    // FallingLight writes its level as the first two values, and the second of them is channel 1.
    EXPECT_EQ(read[i].channel[1], levels[i]);
    EXPECT_TRUE(read[i].valid);
  }

  // Modes without readings in the trace keep the scene.
  hux::RangeSensor* range = hux::RangeSensor::Create();
  hux::MultiRangingData data{};
  range->Process(1, &data);
  // The trace holds als readings only, so range still gives the default scene's four zones.
  EXPECT_EQ(data.zone_count, 4);
  // There is no fixture here, so the test itself destroys its objects and resets, which keeps the
  // trace from reaching the next test.
  AmbientLightSensor::Destroy();
  hux::RangeSensor::Destroy();
  Reset();
}

// Recorded stamps far from now (1 s of the recording's clock for als, 4242 ms
// for range) come back on the clock live readings use, at their spacing.
TEST(Replay, StampsEachReadingWhenItIsTakenOnTheLiveClock) {
  // Both modes are in one trace, but their recorded stamps differ in unit and in origin, so each
  // has to be moved to the live clock on its own.
  ASSERT_NO_FATAL_FAILURE(ReplayScene(FallingLight() + kRangeLine + "\n"));
  AmbientLightSensor* als = AmbientLightSensor::Create();
  hux::RangeSensor* range = hux::RangeSensor::Create();
  ASSERT_NE(als, nullptr);
  ASSERT_NE(range, nullptr);

  std::vector<int64_t> stamps;  // ns
  std::vector<int64_t> taken;   // when each read returned, ns
  const int64_t start = SteadyNs();
  // The fourth read is the first reading again, so the spacing across the restart is checked too.
  for (int i = 0; i < 4; ++i) {
    ALSResult r{};
    als->ReadSingleShot(&r, true, 30);
    stamps.push_back(r.timestamp);
    taken.push_back(SteadyNs());
  }
  // A late read (a pause in sampling) is stamped when it is taken, not at
  // its recorded place.
  SetReadLatency(Read::kAls, milliseconds(120));
  ALSResult late{};
  // The next reading is due 40 ms after the fourth, but the read itself now takes 120 ms. A stamp
  // at its recorded place would lie just 40 ms on, while one made when it is taken lies at least
  // 120 ms on.
  als->ReadSingleShot(&late, true, 30);
  stamps.push_back(late.timestamp);
  taken.push_back(SteadyNs());

  EXPECT_GE(stamps[0], start);
  for (size_t i = 0; i < stamps.size(); ++i) {
    SCOPED_TRACE(i);
    // No stamp may lie in the future: each one was made before its read returned.
    EXPECT_LE(stamps[i], taken[i]);
    if (i == 0) continue;
    EXPECT_GE(stamps[i] - stamps[i - 1], 40000000) << "at least the recorded spacing";
    // A loose limit of 2 s that leaves room for a slow host but catches a jump between clocks.
    EXPECT_LT(stamps[i] - stamps[i - 1], 2000000000);
  }
  EXPECT_GE(stamps[4] - stamps[3], 120000000) << "the late read";

  hux::MultiRangingData data{};
  // Live range stamps are milliseconds cut to 32 bits, so the bounds around the read are cut in
  // the same way.
  const uint32_t before_ms = static_cast<uint32_t>(SteadyNs() / 1000000);
  range->Process(1, &data);
  const uint32_t after_ms = static_cast<uint32_t>(SteadyNs() / 1000000);
  EXPECT_EQ(data.zone_count, 1) << "the trace's reading, not the scene's";
  // Subtracts as unsigned and reads the result as signed, so the order holds even when the 32-bit
  // count wraps between the two. With before_ms at 4294967290 and a stamp of 4, the difference is
  // -10, which still means that the stamp is later.
  EXPECT_LE(static_cast<int32_t>(before_ms - data.timestamp), 0);
  EXPECT_GE(static_cast<int32_t>(after_ms - data.timestamp), 0);
  AmbientLightSensor::Destroy();
  hux::RangeSensor::Destroy();
  Reset();
}

}  // namespace
}  // namespace vesk::host::sim
