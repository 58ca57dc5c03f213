/*
 * Exercises the simulated ALS, flicker and range libraries through their control API: scene texts
 * are parsed into a Scene, and the sensors' reads then return scripted records first and readings
 * made from the scene after them. Further tests script failures, hold or delay reads across
 * threads and check the record of calls. The simulator's state and the one object per sensor are
 * shared by the whole process, so the SimTest fixture resets the state around each test and
 * destroys the objects after it. The ParseScene tests work on local Scene objects and do without
 * the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sim_sensors/control.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace vesk::host::sim {
namespace {

using testing::ElementsAre;

class SimTest : public testing::Test {
 protected:
  void SetUp() override {
    Reset();
    // Without this, reads would wait for the scene's latencies, which is 30 ms for an ALS read by
    // default.
    SetAllReadLatencies(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    AmbientLightSensor::Destroy();
    FlickerSensor::Destroy();
    hux::RangeSensor::Destroy();
    Reset();
  }
};

struct SceneCase {
  // Becomes the test's suffix through the lambda below, so it must be unique, not empty, and made
  // of letters and digits.
  const char* name;
  const char* text;
  bool ok;
};

class ParseSceneCases : public testing::TestWithParam<SceneCase> {};

TEST_P(ParseSceneCases, AcceptsOnlyKnownKeysWithGoodValues) {
  Scene scene;
  // Differs from the default of 250, so both a partial change and a return to the defaults would
  // show. In the UnknownKey case the good line lux=3 comes before the bad one, and lux must still
  // be 7 afterwards: values take effect only if the whole text is accepted.
  scene.lux = 7.0f;
  std::string error;
  EXPECT_EQ(GetParam().ok, ParseScene(GetParam().text, &scene, &error)) << error;
  if (!GetParam().ok) {
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(7.0f, scene.lux);  // a rejected file changes nothing
  }
}

// The limits are tried one past the edge, with five zones or five distances where four fit. An
// empty text is a valid scene that overrides nothing, while an empty value, as in create_fails=,
// is refused; the way to ask for no failures is none.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseSceneCases,
    testing::Values(SceneCase{"Empty", "", true},
                    SceneCase{"CommentsAndBlanks", "# lux=1\n\n  \n", true},
                    SceneCase{"AllKeys",
                              "lux=3.5\nflicker_hz=120\nzone_count=2\ndistance_mm=1,2\n"
                              "als_read_ms=1\nflicker_read_ms=2\nflicker_raw_read_ms=3\n"
                              "range_read_ms=4\n",
                              true},
                    SceneCase{"UnknownKey", "lux=3\nbrightness=4\n", false},
                    SceneCase{"NoEquals", "lux\n", false},
                    SceneCase{"NotANumber", "lux=bright\n", false},
                    SceneCase{"TrailingJunk", "flicker_hz=100Hz\n", false},
                    SceneCase{"Negative", "lux=-1\n", false},
                    SceneCase{"TooManyZones", "zone_count=5\n", false},
                    SceneCase{"TooManyDistances", "distance_mm=1,2,3,4,5\n", false},
                    SceneCase{"EmptyDistance", "distance_mm=1,,3\n", false},
                    SceneCase{"ZonesDisagree", "zone_count=2\ndistance_mm=9\n", false},
                    SceneCase{"StartKeys",
                              "create_fails=als, range\nrange_init_result=-5\ndisplay=on\n",
                              true},
                    SceneCase{"NoCreateFails", "create_fails=none\n", true},
                    SceneCase{"UnknownSensor", "create_fails=als,torch\n", false},
                    SceneCase{"EmptyCreateFails", "create_fails=\n", false},
                    SceneCase{"InitResultOutOfRange", "range_init_result=-5000\n", false},
                    SceneCase{"UnknownDisplay", "display=dim\n", false},
                    SceneCase{"MissingTrace", "trace=/nonexistent/x.jsonl\n", false}),
    [](const testing::TestParamInfo<SceneCase>& info) { return info.param.name; });

TEST(ParseScene, OverridesOnlyTheKeysGivenAndDistancesGiveTheZoneCount) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(
      ParseScene(" lux = 40.5 \r\ndistance_mm=900, 950\nrange_read_ms=5\n", &scene, &error));
  // Spaces around the key and the value and the carriage return at the line's end are trimmed
  // before the number is read.
  EXPECT_EQ(40.5f, scene.lux);
  EXPECT_EQ(100.0f, scene.flicker_hz);
  EXPECT_EQ(2, scene.zone_count);
  // Two distances set the count to 2, and the last one, 950, is repeated into the two slots left
  // over.
  EXPECT_THAT(scene.distance_mm, ElementsAre(900u, 950u, 950u, 950u));
  EXPECT_EQ(std::chrono::milliseconds(5), scene.range_read);
  EXPECT_EQ(std::chrono::milliseconds(30), scene.als_read);
  // Parsed into the same scene, so it builds on the first text: the count drops to 1 while the
  // distance of 900 stays.
  ASSERT_TRUE(ParseScene("zone_count=1\n", &scene, &error));
  EXPECT_EQ(1, scene.zone_count);
  EXPECT_EQ(900u, scene.distance_mm[0]);
}

// A kit writes the scene it serves and a daemon reads it back at its next start.
TEST(ParseScene, ReadsBackTheTextOfAScene) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(ParseScene("lux=40.5\nflicker_hz=0\ndistance_mm=900,950\ncreate_fails=flicker\n"
                         "range_init_result=-110\ndisplay=off\nals_read_ms=7\n"
                         "trace=" VESK_SCENES_DIR "/flicker_100hz.jsonl\n",
                         &scene, &error))
      << error;
  Scene again;
  // Makes the target differ from the first scene, so that 40.5 below can only come from the
  // written text.
  again.lux = 1.0f;
  ASSERT_TRUE(ParseScene(SceneText(scene), &again, &error)) << SceneText(scene) << error;
  // Equal texts cover what SceneText writes; the checks of single fields after this catch a field
  // that it leaves out both times.
  EXPECT_EQ(SceneText(scene), SceneText(again));
  EXPECT_EQ(40.5f, again.lux);
  EXPECT_EQ(0.0f, again.flicker_hz);
  EXPECT_EQ(2, again.zone_count);
  // Only the second entry, the flicker sensor's, is set.
  EXPECT_THAT(again.create_fails, ElementsAre(false, true, false));
  EXPECT_EQ(-110, again.range_init_result);
  EXPECT_EQ(DisplayPanel::kOff, again.display);
  EXPECT_EQ(std::chrono::milliseconds(7), again.als_read);
  ASSERT_NE(nullptr, again.trace);
  EXPECT_FALSE(again.trace->flicker.records.empty());
  // No zones: no distances, which would disagree with the count.
  scene.zone_count = 0;
  // The target still has two zones from the parse before, so the text must state the count of 0
  // instead of leaving it out.
  ASSERT_TRUE(ParseScene(SceneText(scene), &again, &error)) << error;
  EXPECT_EQ(0, again.zone_count);
}

TEST(ParseScene, SaysTheLineTheKeyAndWhatIsValid) {
  const std::pair<const char*, const char*> cases[] = {
      {"lux=40\nluxx=40\n",
       "line 2: unknown key 'luxx'; valid keys: lux, flicker_hz, zone_count, distance_mm, "
       "als_read_ms, flicker_read_ms, flicker_raw_read_ms, range_read_ms, create_fails, "
       "range_init_result, trace, display"},
      {"lux=4O\n", "line 1: 'lux' takes a number of 0 or more, not '4O'"},
      {"# dim\nzone_count\n",
       "line 2: 'zone_count' is not key=value; valid keys: lux, "
       "flicker_hz, zone_count, distance_mm, als_read_ms, "
       "flicker_read_ms, flicker_raw_read_ms, range_read_ms, create_fails, "
       "range_init_result, trace, display"},
      {"distance_mm=900\n\nzone_count=2\n",
       "line 3: 'zone_count' is 2 but 'distance_mm' gives 1; give one distance per zone"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Scene scene;
    std::string error;
    EXPECT_FALSE(ParseScene(text, &scene, &error));
    EXPECT_EQ(error, expected);
  }
}

TEST_F(SimTest, ResetReadsTheSceneFileNamedByTheEnvironment) {
  // mkstemp writes the final name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/sim_scene_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before Reset reads it.
  std::ofstream(path) << "lux=12\nzone_count=1\n";
  ASSERT_EQ(0, setenv(kSceneEnv, path, 1));
  Reset();
  EXPECT_EQ(12.0f, CurrentScene().lux);
  EXPECT_EQ(1, CurrentScene().zone_count);
  // A bad file falls back to the default scene.
  std::ofstream(path) << "lux=dark\n";
  Reset();
  EXPECT_EQ(250.0f, CurrentScene().lux);
  // Must happen before TearDown calls Reset, which would otherwise look for a file that is gone.
  unsetenv(kSceneEnv);
  unlink(path);
}

TEST_F(SimTest, SceneReadingsArePlausible) {
  Scene scene;
  scene.lux = 40.0f;
  scene.zone_count = 2;
  // A scene carries its own latencies, so the zeros from SetUp have to be given again in the one
  // set here.
  scene.als_read = scene.flicker_read = scene.range_read = std::chrono::milliseconds(0);
  SetScene(scene);
  ALSResult als{};
  // For 40 lux, channel 1 divided by both factors should come out near 0.595, since 0.595 * 67.27
  // is about 40.
  AmbientLightSensor::Create()->ReadSingleShot(&als, true, 30);
  EXPECT_TRUE(als.valid);
  // The daemon's dim-light estimate comes back as the scene's lux.
  EXPECT_NEAR(40.0f, als.channel[1] / (als.factor_1 * als.factor_2) * 67.27f, 0.01f);

  FlickerResult flicker{};
  FlickerSensor::Create()->FlickerCoreWrapper(FlickerCapturePeriod::kShort, &flicker, 32, 1);
  EXPECT_TRUE(flicker.valid);
  // The scene leaves flicker_hz alone, so this is its default of 100.
  EXPECT_EQ(100u, flicker.first[0]);
  EXPECT_EQ(1.0f, flicker.factor);

  hux::MultiRangingData range{};
  hux::RangeSensor::Create()->Process(3, &range);
  EXPECT_TRUE(range.valid);
  EXPECT_EQ(2, range.zone_count);
  // No distances were set, so the two zones show the first two defaults.
  EXPECT_EQ(1200u, range.zones[0].dword_1);
  EXPECT_EQ(1250u, range.zones[1].dword_1);
}

TEST_F(SimTest, ScriptedResultsComeFirstInOrderThenTheScene) {
  ALSResult a{};
  a.tag = 7;
  ALSResult b{};
  b.tag = 8;
  b.valid = true;
  ScriptAls(a);
  ScriptAls(b);
  AmbientLightSensor* als = AmbientLightSensor::Create();
  ALSResult out{};
  als->ReadSingleShot(&out, true, 30);
  EXPECT_EQ(7, out.tag);
  // A scripted record comes back as it stands: an invalid one is neither skipped nor repaired.
  EXPECT_FALSE(out.valid);
  als->ReadSingleShot(&out, true, 30);
  EXPECT_EQ(8, out.tag);
  // Both scripted records are used up, so this read is made from the scene.
  als->ReadSingleShot(&out, true, 30);
  EXPECT_TRUE(out.valid);
  EXPECT_GT(out.channel[1], 0.0f);

  hux::MultiRangingData d{};
  // The default scene has four zones, so a count of 3 can only come from the script.
  d.zone_count = 3;
  d.valid = true;
  ScriptRange(d);
  hux::MultiRangingData got{};
  hux::RangeSensor::Create()->Process(3, &got);
  EXPECT_EQ(3, got.zone_count);

  FlickerResult f{};
  // The scene's own readings have a factor of 1, which tells the two sources apart.
  f.factor = 2.5f;
  ScriptFlicker(f);
  FlickerResult fgot{};
  FlickerSensor::Create()->FlickerCoreWrapper(FlickerCapturePeriod::kLong, &fgot, 32, 1);
  EXPECT_EQ(2.5f, fgot.factor);
  EXPECT_FALSE(fgot.valid);
}

TEST_F(SimTest, TheSceneFileSetsTheCreateFailuresAndTheInitResult) {
  char path[] = "/tmp/sim_scene_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "create_fails=als\nrange_init_result=-19\n";
  ASSERT_EQ(0, setenv(kSceneEnv, path, 1));
  Reset();
  EXPECT_EQ(nullptr, AmbientLightSensor::Create());
  hux::RangeSensor* range = hux::RangeSensor::Create();
  // Failing is set per sensor: with create_fails=als the range object is still handed out, and its
  // failure shows only in Init.
  ASSERT_NE(nullptr, range);
  EXPECT_EQ(-19, range->Init());
  unsetenv(kSceneEnv);
  unlink(path);
  // With the variable unset, this goes back to the default scene, where no Create fails.
  Reset();
  EXPECT_NE(nullptr, AmbientLightSensor::Create());
}

TEST_F(SimTest, FailuresAreScripted) {
  SetCreateFails(Sensor::kFlicker, true);
  SetInitResult(-5);
  EXPECT_NE(nullptr, AmbientLightSensor::Create());
  EXPECT_EQ(nullptr, FlickerSensor::Create());
  hux::RangeSensor* range = hux::RangeSensor::Create();
  ASSERT_NE(nullptr, range);
  EXPECT_EQ(-5, range->Init());
  Reset();
  EXPECT_NE(nullptr, FlickerSensor::Create());
  // The range object was created before the Reset and is still used here, so Reset clears the
  // scripted result but leaves objects alive.
  EXPECT_EQ(0, range->Init());
}

TEST_F(SimTest, CreateHandsOutOneObjectUntilDestroy) {
  AmbientLightSensor* first = AmbientLightSensor::Create();
  EXPECT_EQ(first, AmbientLightSensor::Create());
  // AlsInstance only looks the object up; after Destroy it gives null and does not create a new
  // one.
  EXPECT_EQ(first, AlsInstance());
  AmbientLightSensor::Destroy();
  EXPECT_EQ(nullptr, AlsInstance());
  AmbientLightSensor::Destroy();  // without an object: harmless
}

TEST_F(SimTest, RecordsEveryCallInOrderWithItsArguments) {
  AmbientLightSensor* als = AmbientLightSensor::Create();
  FlickerSensor* flicker = FlickerSensor::Create();
  hux::RangeSensor* range = hux::RangeSensor::Create();
  ALSResult r{};
  // Recorded as "(1, 30)": the output pointer is left out and true is written as 1.
  als->ReadSingleShot(&r, true, 30);
  als->SetTorchLightState(1);
  als->Disable();
  flicker->LoadLibs();
  FlickerResult f{};
  flicker->FlickerCoreWrapper(FlickerCapturePeriod::kLong, &f, 32, 1);
  std::vector<int> raw(16);
  SpectralSensorDevice::FlickerDataDescr descr{};
  // Arguments are recorded as 64-bit integers, so this shows as 4294967295 and not as -1. The 16
  // after it is the buffer's size.
  flicker->ReadFLKData(0xFFFFFFFFu, raw.data(), raw.size(), descr);
  flicker->UnloadLibs();
  range->Init();
  range->Enable(true);
  hux::MultiRangingData d{};
  range->Process(3, &d);
  hux::ControlSettings settings{1, 2, 3, 4, true, false, true, 8, 9, 10, 11};
  range->ConfigureParameters(settings);
  range->Enable(false);
  range->Uninit();
  // Matches the whole list, so one extra recorded call, or one left over from before the fixture's
  // Reset, fails the test.
  EXPECT_THAT(
      CallTexts(),
      ElementsAre("AmbientLightSensor::Create()", "FlickerSensor::Create()",
                  "hux::RangeSensor::Create()", "AmbientLightSensor::ReadSingleShot(1, 30)",
                  "AmbientLightSensor::SetTorchLightState(1)", "AmbientLightSensor::Disable()",
                  "FlickerSensor::LoadLibs()", "FlickerSensor::FlickerCoreWrapper(1, 32, 1)",
                  "FlickerSensor::ReadFLKData(4294967295, 16)", "FlickerSensor::UnloadLibs()",
                  "hux::RangeSensor::Init()", "hux::RangeSensor::Enable(1)",
                  "hux::RangeSensor::Process(3)",
                  "hux::RangeSensor::ConfigureParameters(1, 2, 3, 4, 1, 0, 1, 8, 9, "
                  "10, 11)",
                  "hux::RangeSensor::Enable(0)", "hux::RangeSensor::Uninit()"));
  // Counts by name whatever the arguments, so Enable(true) and Enable(false) add up to 2.
  EXPECT_EQ(2u, CountCalls("hux::RangeSensor::Enable"));
  Reset();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SimTest, RawFlickerDataFillsAtMostOneSecondAndDescribesIt) {
  // 20000 samples would be 2.5 s at 8000 Hz, so a read capped at one second leaves the last 12000
  // at zero.
  std::vector<int> raw(20000, 0);
  SpectralSensorDevice::FlickerDataDescr descr{};
  FlickerSensor::Create()->ReadFLKData(0, raw.data(), raw.size(), descr);
  EXPECT_EQ(8000u, descr.sample_count);
  EXPECT_EQ(8000u, descr.sample_rate_hz);
  EXPECT_NE(0, raw[0]);
  EXPECT_NE(0, raw[7999]);
  EXPECT_EQ(0, raw[8000]);  // untouched beyond what was written

  // With room for less than a second, the buffer's size sets the count.
  std::vector<int> small(10, 0);
  FlickerSensor::Create()->ReadFLKData(0, small.data(), small.size(), descr);
  EXPECT_EQ(10u, descr.sample_count);
}

TEST_F(SimTest, HeldReadBlocksUntilReleased) {
  HoldReads(Read::kRange);
  hux::RangeSensor* range = hux::RangeSensor::Create();
  // Written by the reader thread and read by this one, hence atomic.
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    hux::MultiRangingData d{};
    range->Process(3, &d);
    returned = true;
  });
  // Waits until the reader is inside the read; otherwise the next check could pass just because
  // the thread had not started yet.
  ASSERT_TRUE(WaitForHeldRead(Read::kRange));
  EXPECT_FALSE(returned);
  // Other reads are not held.
  ALSResult r{};
  AmbientLightSensor::Create()->ReadSingleShot(&r, true, 30);
  // Has to come before the join, which would otherwise wait forever on the held read.
  ReleaseReads(Read::kRange);
  reader.join();
  EXPECT_TRUE(returned);
}

TEST_F(SimTest, ResetReleasesHeldReads) {
  HoldReads(Read::kFlickerRaw);
  FlickerSensor* flicker = FlickerSensor::Create();
  std::thread reader([&] {
    std::vector<int> raw(4);
    SpectralSensorDevice::FlickerDataDescr descr{};
    flicker->ReadFLKData(0, raw.data(), raw.size(), descr);
  });
  ASSERT_TRUE(WaitForHeldRead(Read::kFlickerRaw));
  // Nothing else releases the read, so if Reset failed to, the join below would hang.
  Reset();
  reader.join();
}

TEST_F(SimTest, ReadLatencyDelaysTheRead) {
  SetReadLatency(Read::kAls, std::chrono::milliseconds(30));
  AmbientLightSensor* als = AmbientLightSensor::Create();
  ALSResult r{};
  auto start = std::chrono::steady_clock::now();
  als->ReadSingleShot(&r, true, 30);
  // Only a lower bound, because a busy host can make the read take any amount longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(SimTest, WaitForCallsSeesCallsFromOtherThreads) {
  hux::RangeSensor* range = hux::RangeSensor::Create();
  std::thread caller([&] {
    range->Init();
    range->Init();
  });
  EXPECT_TRUE(WaitForCalls("hux::RangeSensor::Init", 2));
  caller.join();
  // A third call never comes, so this has to give up after its 1 ms and return false.
  EXPECT_FALSE(WaitForCalls("hux::RangeSensor::Init", 3, std::chrono::milliseconds(1)));
}

// A daemon samples for days on a host: the record keeps the latest calls only,
// while the counts still see every call.
TEST_F(SimTest, RecordKeepsTheLatestCallsAndCountsEveryOne) {
  hux::RangeSensor* range = hux::RangeSensor::Create();
  hux::MultiRangingData data{};
  const int extra = 10;
  // Each call passes its own index as the mode, so the texts that remain show exactly which calls
  // were dropped. There are kCallRecordLimit + 11 calls with Create, so the 11 oldest go: Create
  // and Process(0) to Process(9).
  for (int mode = 0; mode < static_cast<int>(kCallRecordLimit) + extra; ++mode) {
    range->Process(mode, &data);
  }

  std::vector<std::string> texts = CallTexts();
  ASSERT_EQ(kCallRecordLimit, texts.size());
  // Create and the first `extra` Process calls are the ones dropped.
  EXPECT_EQ("hux::RangeSensor::Process(" + std::to_string(extra) + ")", texts.front());
  EXPECT_EQ("hux::RangeSensor::Process(" + std::to_string(kCallRecordLimit + extra - 1) + ")",
            texts.back());
  // Includes the ten Process calls that are no longer in the record.
  EXPECT_EQ(kCallRecordLimit + extra, CountCalls("hux::RangeSensor::Process"));
  EXPECT_EQ(1u, CountCalls("hux::RangeSensor::Create"));
  // Asks for more calls than the record can hold, so waiting has to go by the counts and not by
  // the kept entries.
  EXPECT_TRUE(WaitForCalls("hux::RangeSensor::Process", kCallRecordLimit + extra,
                           std::chrono::milliseconds(1)));
  Reset();
  EXPECT_EQ(0u, CountCalls("hux::RangeSensor::Process"));
  EXPECT_TRUE(CallTexts().empty());
}

}  // namespace
}  // namespace vesk::host::sim
