// What veskctl prints for each mode, readable and as JSON read back.
#include "output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace veskctl {
namespace {

using aidl::android::vesk::Event;

// Pins down the exact text that FormatEvent, ZoneGrid, ExplainResult and HandleText give, and
// checks the JSON form mostly by parsing it back. AlsEvent and RangeEvent build sample events,
// while Readable and Json choose the form and pass the present time in, so ages do not depend on a
// real clock. An age is that time minus the event's stamp. The stamp is in nanoseconds for als and
// flicker but in milliseconds for range, and kMs turns milliseconds into nanoseconds.
constexpr int64_t kMs = 1000000;  // ns

Event AlsEvent() {
  Event event{};
  event.tag = 7;
  event.timestamp = 123456789;  // ns
  event.scale_a = 100;          // the estimate divides by scale_a * scale_b
  event.scale_b = 16;
  // Worked back from the estimate wanted: 5946.1875 * 67.27 / (100 * 16) gives 250.0.
  const float counts = 250.0f * 1600.0f / 67.27f;
  // The last two places do not follow the channel numbers: the fourth value is printed as ch4 and
  // the fifth as ch3.
  event.values = {counts * 1.6f, counts, counts * 0.7f, counts * 0.3f, counts * 0.5f};
  return event;
}

// Four zones 1200, 1250, 1180, 1400 mm; the second with status 5.
Event RangeEvent(int zones) {
  Event event{};
  event.timestamp = 4242;  // ms
  // Ten leading values, with the stamp at index 0, the frame number at 1 and the zone count at 8.
  // The zones follow from index 10.
  event.values = {4242, 9, 0, 0, 0, 0, 0, 0, static_cast<float>(zones), 0};
  // There are four distances, so zones must be from 0 to 4.
  const float distances[] = {1200, 1250, 1180, 1400};
  for (int i = 0; i < zones; ++i) {
    const float status = i == 1 ? 5 : 0;
    // Eleven values make one zone, the status first and the distance fourth, so zone i has its
    // distance at 10 + 11 * i + 3: index 24 for the 1250 of zone 1.
    event.values.insert(event.values.end(),
                        {status, 12, 0, distances[i], 3000, 120, 0, 1, 0, 0, 0});
  }
  return event;
}

OutputOptions Readable(int64_t now_ns, bool grid = false) { return {false, grid, now_ns}; }
OutputOptions Json(int64_t now_ns) { return {true, false, now_ns}; }

TEST(FormatEvent, AlsIsOneLabelledLineWithItsTimeAndAge) {
  const Event event = AlsEvent();
  EXPECT_EQ(FormatEvent(Mode::kAls, event, Readable(event.timestamp + 12 * kMs)),
            "als      t      0.123 s  age 12 ms  tag 7    dim-light estimate 250.0  ch0 9513.9 "
            "ch1 5946.2 ch2 4162.3 ch4 1783.9 ch3 2973.1  scale_a 100 scale_b 16\n");
}

TEST(FormatEvent, AlsJsonKeepsTheRawFieldsExactAndShowsNoFloatNoise) {
  const Event event = AlsEvent();
  const std::string json = FormatEvent(Mode::kAls, event, Json(event.timestamp + 12 * kMs));
  EXPECT_EQ(json.find('\n'), json.size() - 1);  // one object, one line
  // With exceptions switched off, broken JSON comes back as a discarded value, so the next line
  // can print the text instead of the parse throwing.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json;
  EXPECT_EQ(parsed["mode"], "als");
  EXPECT_EQ(parsed["tag"], 7);
  EXPECT_EQ(parsed["timestamp"], 123456789);
  EXPECT_EQ(parsed["time_ms"], 123.456789);
  EXPECT_EQ(parsed["age_ms"], 12);
  EXPECT_EQ(parsed["scale_a"].get<float>(), 100.0f);
  EXPECT_EQ(parsed["values"].get<std::vector<float>>(), event.values);  // exact floats
  EXPECT_EQ(parsed["dim_light_estimate"], 250.0);  // rounded to the digits the estimate has
  // The raw text is searched because parsing would hide the digits: a float merely widened to
  // double prints a long tail, 0.1f for one as 0.10000000149011612.
  EXPECT_NE(json.find("\"values\":[9513.9,5946.1875,4162.331,1783.8563,2973.0938]"),
            std::string::npos)
      << json;
}

TEST(JsonFloat, IsTheShortestDecimalThatReadsBack) {
  for (float value : {0.1f, 5946.2f, 250.00002f, 1e-7f, 3.4e38f, 0.0f, -2.5f}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(static_cast<float>(JsonFloat(value)), value);
  }
  EXPECT_EQ(nlohmann::json(JsonFloat(0.1f)).dump(), "0.1");
  EXPECT_EQ(nlohmann::json(JsonFloat(5946.2f)).dump(), "5946.2");
}

TEST(FormatEvent, AlsWithoutFactorsHasNoEstimate) {
  Event event = AlsEvent();
  // A zero factor makes the divisor scale_a * scale_b zero, so there is no estimate: the readable
  // line prints "?" and the JSON leaves the key out.
  event.scale_a = 0;
  EXPECT_NE(FormatEvent(Mode::kAls, event, Readable(0)).find("dim-light estimate ?"),
            std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(FormatEvent(Mode::kAls, event, Json(0)))
                   .contains("dim_light_estimate"));
}

TEST(FormatEvent, FlickerListsItsPeaks) {
  Event event{};
  event.scale_a = 1;
  event.timestamp = 2000 * kMs;
  // Pairs of frequency and amplitude, four in all; the two zero pairs are not listed as peaks.
  event.values = {100, 800, 200, 200, 0, 0, 0, 0};
  EXPECT_EQ(FormatEvent(Mode::kFlicker, event, Readable(2045 * kMs)),
            "flicker  t      2.000 s  age 45 ms  tag 0    100 Hz (amplitude 800), 200 Hz "
            "(amplitude 200)  scale_a 1\n");
  const nlohmann::json parsed = nlohmann::json::parse(FormatEvent(Mode::kFlicker, event, Json(0)));
  EXPECT_EQ(parsed["peaks"], nlohmann::json::parse(R"([{"hz":100,"amplitude":800},
                                                        {"hz":200,"amplitude":200}])"));
  event.values.assign(8, 0);
  EXPECT_NE(FormatEvent(Mode::kFlicker, event, Readable(0)).find("no flicker"), std::string::npos);
}

TEST(FormatEvent, RangeIsOneLineAndTheGridOnlyWhenAsked) {
  const Event event = RangeEvent(4);
  const std::string line =
      "range    t      4.242 s  age 8 ms  frame 9  4 zones: 1200, 1250 (status 5), 1180, 1400 "
      "mm\n";
  // 4250 ms less the stamp of 4242 ms makes 8 ms; a stamp taken as nanoseconds would give an age
  // of about 4250 ms.
  EXPECT_EQ(FormatEvent(Mode::kRange, event, Readable(4250 * kMs)), line);
  EXPECT_EQ(FormatEvent(Mode::kRange, event, Readable(4250 * kMs, /*grid=*/true)),
            line + ZoneGrid(event));
  const nlohmann::json parsed = nlohmann::json::parse(FormatEvent(Mode::kRange, event, Json(0)));
  EXPECT_EQ(parsed["time_ms"], 4242);  // the same unit as als and flicker
}

TEST(FormatEvent, AgesInOneUnitAcrossModesAndClockWraps) {
  struct Case {
    Mode mode;
    int64_t timestamp;
    int64_t now_ns;
    const char* age;
  };
  // The unit grows with the age: 4200 ms stays in milliseconds, 42 s is given in seconds. A range
  // stamp of 120 against a clock at 112 has no known age; treating it as a wrapped counter would
  // make it 4294967288 ms old, some 49 days.
  const Case cases[] = {
      {Mode::kAls, 5 * kMs, 17 * kMs, "age 12 ms"},
      {Mode::kAls, 0, 4200 * kMs, "age 4200 ms"},
      {Mode::kAls, 0, 42000 * kMs, "age 42.0 s"},
      {Mode::kFlicker, 0, int64_t{3} * 3600 * 1000 * kMs, "age 3.0 h"},
      {Mode::kAls, 20 * kMs, 10 * kMs, "age ?"},  // stamped after now: another clock
      {Mode::kRange, 100, 112 * kMs, "age 12 ms"},
      // The range stamp is 32 bits of ms: 4294967290 is 9 ms before 2^32 + 3.
      {Mode::kRange, 4294967290, (int64_t{1} << 32) * kMs + 3 * kMs, "age 9 ms"},
      {Mode::kRange, 120, 112 * kMs, "age ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    // The flicker row gets an event with no values at all, which must still print its age.
    Event event = c.mode == Mode::kAls     ? AlsEvent()
                  : c.mode == Mode::kRange ? RangeEvent(1)
                                           : Event{};
    event.timestamp = c.timestamp;
    EXPECT_NE(FormatEvent(c.mode, event, Readable(c.now_ns)).find(std::string("  ") + c.age + "  "),
              std::string::npos)
        << FormatEvent(c.mode, event, Readable(c.now_ns));
    const nlohmann::json parsed = nlohmann::json::parse(FormatEvent(c.mode, event, Json(c.now_ns)));
    EXPECT_EQ(parsed.contains("age_ms"), std::string(c.age) != "age ?");
  }
}

// Three and four zones take two columns, a single zone takes one, and a place without a zone stays
// blank. Cells are as wide as the longest text, here "1250 mm s5", which the status other than 0
// lengthens.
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

// The zone count is the daemon's copy of the library's; whatever it says,
// no zone is read that the values do not hold.
TEST(FormatEvent, RangeCountsOnlyTheZonesItCarries) {
  // Each pair is the claimed count and the count to show, for an event that holds two zones. The
  // smaller one wins, and a negative or NaN claim counts as 0. Turning NaN or 1e30 into an integer
  // is undefined in C++, so the limit has to be applied before the conversion.
  const std::pair<float, size_t> cases[] = {
      {4, 2}, {1, 1}, {0, 0}, {-3, 0}, {NAN, 0}, {1e30f, 2},
  };
  for (const auto& [claimed, shown] : cases) {
    SCOPED_TRACE(claimed);
    Event event = RangeEvent(2);
    event.values[8] = claimed;
    const nlohmann::json parsed = nlohmann::json::parse(FormatEvent(Mode::kRange, event, Json(0)));
    EXPECT_EQ(parsed["zone_count"], shown);
    EXPECT_EQ(parsed["zones"].size(), shown);
  }
  Event event = RangeEvent(2);
  event.values[8] = 4;
  EXPECT_EQ(nlohmann::json::parse(FormatEvent(Mode::kRange, event, Json(0)))["zones"][1],
            nlohmann::json::parse(R"({"distance_mm":1250,"status":5})"));
  EXPECT_NE(FormatEvent(Mode::kRange, event, Readable(0)).find("frame 9  2 zones: 1200, 1250"),
            std::string::npos);
}

// The results are negated Linux errno numbers. The handle appears when one is passed, and a code
// without an entry, such as -5 here, gives "(?)" and no meaning.
TEST(ExplainResult, GivesTheErrnoNameTheHandleInBothFormsAndTheMeaningHere) {
  EXPECT_EQ(ExplainResult("Open", -1, Mode::kAls),
            "Open refused with -1 (EPERM): the daemon already serves 10 handles; close one (or "
            "end a client) and try again");
  EXPECT_EQ(ExplainResult("Enable", -17, Mode::kRange, 1804289384),
            "Enable refused with -17 (EEXIST) for range handle 1804289384 (0x6b8b4568): the "
            "handle is enabled already");
  EXPECT_NE(ExplainResult("PollOnce", -61, Mode::kAls).find("(ENODATA): no new reading"),
            std::string::npos);
  EXPECT_EQ(ExplainResult("Close", -5, Mode::kAls), "Close refused with -5 (?)");
}

// Each mode's missing sensor names its own property, with that property's default.
TEST(ExplainResult, AMissingSensorNamesThePropertyOfItsMode) {
  const std::pair<Mode, const char*> cases[] = {
      {Mode::kAls,
       "persist.vendor.camera.vesk_supported was not true when the daemon started "
       "(default false)"},
      {Mode::kFlicker, "persist.vendor.camera.vesk_supported was not true"},
      {Mode::kRange,
       "persist.vendor.camera.vesk_range_supported was false when the daemon "
       "started (default true)"},
  };
  for (const auto& [mode, property] : cases) {
    SCOPED_TRACE(ModeName(mode));
    const std::string line = ExplainResult("Open", -19, mode);
    EXPECT_NE(line.find(property), std::string::npos) << line;
    // Als and flicker share one property and range has its own; looking for the other one catches
    // a message that names both.
    const char* other = mode == Mode::kRange ? "vesk_supported" : "vesk_range_supported";
    EXPECT_EQ(line.find(std::string("persist.vendor.camera.") + other), std::string::npos) << line;
  }
}

TEST(HandleText, ShowsTheDecimalAndTheHexFormsOfTheDaemonsLogLines) {
  EXPECT_EQ(HandleText(1804289384), "1804289384 (0x6b8b4568)");
  // The largest int32_t fills eight hex digits, and the 1 below shows that shorter ones are not
  // padded.
  EXPECT_EQ(HandleText(2147483647), "2147483647 (0x7fffffff)");
  EXPECT_EQ(HandleText(1), "1 (0x1)");
}

}  // namespace
}  // namespace veskctl
