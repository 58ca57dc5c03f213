// What veskctl prints for each mode, readable and as JSON read back.
#include "output.h"

#include <gtest/gtest.h>

#include <string>

namespace veskctl {
namespace {

using aidl::android::vesk::Event;

Event AlsEvent() {
  Event event{};
  event.tag = 7;
  event.timestamp = 123456789;
  event.scale_a = 100;  // the estimate divides by scale_a * scale_b
  event.scale_b = 16;
  const float counts = 250.0f * 1600.0f / 67.27f;
  event.values = {counts * 1.6f, counts, counts * 0.7f, counts * 0.3f, counts * 0.5f};
  return event;
}

// Four zones 1200, 1250, 1180, 1400 mm; the second with status 5.
Event RangeEvent(int zones) {
  Event event{};
  event.timestamp = 4242;
  event.values = {4242, 9, 0, 0, 0, 0, 0, 0, static_cast<float>(zones), 0};
  const float distances[] = {1200, 1250, 1180, 1400};
  for (int i = 0; i < zones; ++i) {
    const float status = i == 1 ? 5 : 0;
    event.values.insert(event.values.end(),
                        {status, 12, 0, distances[i], 3000, 120, 0, 1, 0, 0, 0});
  }
  return event;
}

TEST(FormatEvent, AlsNamesTheLightEstimateAndRoundTripsAsJson) {
  const Event event = AlsEvent();
  const std::string line = FormatEvent(Mode::kAls, event, false);
  EXPECT_NE(line.find("light 250.0 lux"), std::string::npos) << line;
  EXPECT_NE(line.find("tag 7"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');

  const std::string json = FormatEvent(Mode::kAls, event, true);
  EXPECT_EQ(json.find('\n'), json.size() - 1);  // one object, one line
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json;
  EXPECT_EQ(parsed["mode"], "als");
  EXPECT_EQ(parsed["tag"], 7);
  EXPECT_EQ(parsed["timestamp"], 123456789);
  EXPECT_EQ(parsed["scale_a"].get<float>(), 100.0f);
  EXPECT_EQ(parsed["scale_b"].get<float>(), 16.0f);
  EXPECT_EQ(parsed["values"].get<std::vector<float>>(), event.values);  // exact floats
  EXPECT_NEAR(parsed["lux"].get<double>(), 250.0, 0.01);
}

TEST(FormatEvent, AlsWithoutFactorsHasNoEstimate) {
  Event event = AlsEvent();
  event.scale_a = 0;
  EXPECT_NE(FormatEvent(Mode::kAls, event, false).find("light ?"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(FormatEvent(Mode::kAls, event, true)).contains("lux"));
}

TEST(FormatEvent, FlickerListsItsPeaks) {
  Event event{};
  event.scale_a = 1;
  event.values = {100, 800, 200, 200, 0, 0, 0, 0};
  const std::string line = FormatEvent(Mode::kFlicker, event, false);
  EXPECT_NE(line.find("100 Hz (amplitude 800), 200 Hz (amplitude 200)"), std::string::npos) << line;
  const nlohmann::json parsed = nlohmann::json::parse(FormatEvent(Mode::kFlicker, event, true));
  EXPECT_EQ(parsed["peaks"], nlohmann::json::parse(R"([{"hz":100,"amplitude":800},
                                                        {"hz":200,"amplitude":200}])"));
  event.values.assign(8, 0);
  EXPECT_NE(FormatEvent(Mode::kFlicker, event, false).find("no flicker"), std::string::npos);
}

TEST(ZoneGrid, DrawsTheZonesSquareish) {
  EXPECT_EQ(ZoneGrid(RangeEvent(4)),
            "  +------------+------------+\n"
            "  |    1200 mm | 1250 mm s5 |\n"
            "  +------------+------------+\n"
            "  |    1180 mm |    1400 mm |\n"
            "  +------------+------------+\n");
  EXPECT_EQ(ZoneGrid(RangeEvent(3)),
            "  +------------+------------+\n"
            "  |    1200 mm | 1250 mm s5 |\n"
            "  +------------+------------+\n"
            "  |    1180 mm |            |\n"
            "  +------------+------------+\n");
  EXPECT_EQ(ZoneGrid(RangeEvent(1)),
            "  +---------+\n"
            "  | 1200 mm |\n"
            "  +---------+\n");
  EXPECT_EQ(ZoneGrid(RangeEvent(0)), "");
}

TEST(FormatEvent, RangeCountsOnlyTheZonesItCarries) {
  Event event = RangeEvent(2);
  event.values[8] = 4;  // claims four, carries two
  const nlohmann::json parsed = nlohmann::json::parse(FormatEvent(Mode::kRange, event, true));
  EXPECT_EQ(parsed["zone_count"], 2);
  EXPECT_EQ(parsed["zones"][1], nlohmann::json::parse(R"({"distance_mm":1250,"status":5})"));
  EXPECT_NE(FormatEvent(Mode::kRange, event, false).find("frame 9  zones 2\n"), std::string::npos);
}

TEST(ExplainResult, GivesTheErrnoNameAndTheMeaningHere) {
  EXPECT_EQ(ExplainResult("Open", -1),
            "Open refused with -1 (EPERM): the daemon already serves 10 handles; close one (or "
            "end a client) and try again");
  EXPECT_NE(ExplainResult("Open", -19).find("(ENODEV): this device has no sensor"),
            std::string::npos);
  EXPECT_NE(ExplainResult("PollOnce", -61).find("(ENODATA): no new reading"), std::string::npos);
  EXPECT_EQ(ExplainResult("Close", -5), "Close refused with -5 (?)");
}

}  // namespace
}  // namespace veskctl
