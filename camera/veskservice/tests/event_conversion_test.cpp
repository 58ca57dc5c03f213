/*
 * Checks how ToEvent flattens ALS, flicker and range records into an Event. Builder functions make
 * one record per sensor with edge values, Convert wraps a record into a callable, and Cases()
 * pairs that callable with the Event it should give. The parameterized test starts each case from
 * a stale Event, so fields left unset or values appended would show, while an invalid record must
 * leave the stale content alone. A final test checks the range layout by index instead of through
 * the helpers that build the expected lists.
 */
#include "event_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace android::vesk::binder {
namespace {

using aidl::android::vesk::Event;
using testing::ElementsAreArray;

// What the caller's record holds before the call: longer than any result, so
// an append or a partial overwrite shows.
Event Stale() {
  Event e{};
  e.tag = 0x7777;
  e.timestamp = -99;
  e.scale_a = -1.5f;
  e.scale_b = -2.5f;
  e.values.assign(60, -7.0f);
  return e;
}

ALSResult Als() {
  ALSResult r{};
  r.tag = 200;  // zero-extended, not sign-extended
  for (int i = 0; i < 5; ++i) r.channel[i] = static_cast<float>(i + 1);
  // The factors cross over: the ALS case expects factor_2 (100) in scale_a and factor_1 (16) in
  // scale_b.
  r.factor_1 = 16.0f;
  r.factor_2 = 100.0f;
  r.valid = true;
  r.timestamp = 1234567890123LL;
  return r;
}

FlickerResult Flicker() {
  FlickerResult r{};  // `factor` left at its default
  r.tag = 255;
  // The tens digit names the array and the units digit the index, so the expected 10, 20, 11, 21
  // and so on shows any wrong pairing.
  for (uint32_t i = 0; i < 4; ++i) {
    r.first[i] = 10 + i;
    r.second[i] = 20 + i;
  }
  r.valid = true;
  r.timestamp = 42;
  return r;
}

// Fills every zone whatever zone_count says, so a converter that copied uncounted zones would add
// visible values.
hux::MultiRangingData Range(uint8_t zone_count) {
  hux::MultiRangingData d{};
  // Above INT32_MAX: a signed 32-bit conversion would give -16 instead of 4294967280.
  d.timestamp = 0xFFFFFFF0u;
  d.byte_1 = 1;
  d.byte_2 = 2;
  d.zone_count = zone_count;
  d.byte_3 = 3;
  d.byte_4 = 255;
  d.word_1 = 65535;  // unsigned
  d.word_2 = -5;     // signed
  d.byte_5 = 5;
  d.valid = true;
  d.dword_1 = 4000000000u;
  for (int i = 0; i < hux::kMaxZones; ++i) {
    ZoneRecord& z = d.zones[i];
    const int base = 100 * (i + 1);
    z.byte_1 = static_cast<uint8_t>(base / 100);
    z.word_1 = static_cast<int16_t>(-base);  // signed
    z.word_2 = static_cast<int16_t>(base + 1);
    z.dword_1 = 3000000000u + base;  // unsigned, beyond int32
    z.dword_2 = static_cast<uint32_t>(base + 2);
    z.dword_3 = static_cast<uint32_t>(base + 3);
    z.word_3 = -32768;
    z.byte_2 = 250;
    z.byte_3 = static_cast<uint8_t>(i);
    z.byte_4 = 7;
    z.byte_5 = 8;
  }
  return d;
}

// Ten values. The zone count sits at index 8, after byte_5, although the record is filled with it
// right after byte_2.
std::vector<float> RangeHeader(float zone_count) {
  return {static_cast<float>(0xFFFFFFF0u), 1, 2, 3, 255, 65535, -5, 5, zone_count,
          static_cast<float>(4000000000u)};
}

std::vector<float> ZoneValues(int i) {
  // Must mirror the formula in Range(). Near 3000000000 a float can only hold multiples of 256, so
  // zone 0's 3000000100 becomes 3000000000; casting the same integer here keeps the exact
  // comparison valid.
  const int base = 100 * (i + 1);
  return {static_cast<float>(base / 100),
          static_cast<float>(-base),
          static_cast<float>(base + 1),
          static_cast<float>(3000000000u + base),
          static_cast<float>(base + 2),
          static_cast<float>(base + 3),
          -32768.0f,
          250.0f,
          static_cast<float>(i),
          7.0f,
          8.0f};
}

// The announced count and the zones present are separate so that they can differ: RangeValues(9,
// 4) announces 9 but holds 10 + 4 * 11 = 54 values.
std::vector<float> RangeValues(float zone_count, int zones) {
  std::vector<float> values = RangeHeader(zone_count);
  for (int i = 0; i < zones; ++i) {
    std::vector<float> zone = ZoneValues(i);
    values.insert(values.end(), zone.begin(), zone.end());
  }
  return values;
}

// Clears only the flag and keeps the data convertible, so an untouched Event shows that the flag
// decided.
template <typename Record>
Record Invalid(Record record) {
  record.valid = false;
  return record;
}

struct ConversionCase {
  std::string name;
  std::function<bool(Event*)> convert;
  bool converted;
  // Expected record after the call (Stale() when untouched).
  char16_t tag;
  int64_t timestamp;
  float scale_a;
  float scale_b;
  std::vector<float> values;
};

template <typename Record>
std::function<bool(Event*)> Convert(Record record) {
  // The lambda owns a copy of the record, so a case can run long after the builder's temporary is
  // gone.
  return [record](Event* event) { return ToEvent(record, event); };
}

const Event kStale = Stale();

std::vector<ConversionCase> Cases() {
  return {
      {"AlsSwapsTheLastTwoChannels",
       Convert(Als()),
       true,
       200,
       1234567890123LL,
       100.0f,
       16.0f,
       {1, 2, 3, 5, 4}},
      {"FlickerInterleavesPairwise",
       Convert(Flicker()),
       true,
       255,
       42,
       1.0f,
       0.0f,
       {10, 20, 11, 21, 12, 22, 13, 23}},
      {"RangeWithoutZonesHasTheHeaderOnly", Convert(Range(0)), true, 0, 0xFFFFFFF0LL, 0, 0,
       RangeValues(0, 0)},
      {"RangeWithTwoZones", Convert(Range(2)), true, 0, 0xFFFFFFF0LL, 0, 0, RangeValues(2, 2)},
      {"RangeWithFourZones", Convert(Range(4)), true, 0, 0xFFFFFFF0LL, 0, 0, RangeValues(4, 4)},
      // The record holds four zones: a larger count is carried but not read past.
      {"RangeZoneCountBeyondTheRecord", Convert(Range(9)), true, 0, 0xFFFFFFF0LL, 0, 0,
       RangeValues(9, 4)},
      {"InvalidAlsLeavesTheEventUntouched", Convert(Invalid(Als())), false, kStale.tag,
       kStale.timestamp, kStale.scale_a, kStale.scale_b, kStale.values},
      {"InvalidFlickerLeavesTheEventUntouched", Convert(Invalid(Flicker())), false, kStale.tag,
       kStale.timestamp, kStale.scale_a, kStale.scale_b, kStale.values},
      {"InvalidRangeLeavesTheEventUntouched", Convert(Invalid(Range(2))), false, kStale.tag,
       kStale.timestamp, kStale.scale_a, kStale.scale_b, kStale.values},
  };
}

class ToEventCases : public testing::TestWithParam<ConversionCase> {};

TEST_P(ToEventCases, FillsOrLeavesTheCallersEvent) {
  const ConversionCase& c = GetParam();
  Event event = Stale();
  EXPECT_EQ(c.converted, c.convert(&event));
  EXPECT_EQ(c.tag, event.tag);
  EXPECT_EQ(c.timestamp, event.timestamp);
  EXPECT_EQ(c.scale_a, event.scale_a);
  EXPECT_EQ(c.scale_b, event.scale_b);
  EXPECT_THAT(event.values, ElementsAreArray(c.values));
}

INSTANTIATE_TEST_SUITE_P(Records, ToEventCases, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ConversionCase>& info) {
                           return info.param.name;
                         });

TEST(ToEvent, RangeCarriesZoneCountAndTimestampTwice) {
  Event event{};
  ASSERT_TRUE(ToEvent(Range(2), &event));
  // 10 header values plus 2 zones of 11. A fatal check, because the lines below index into the
  // vector.
  ASSERT_EQ(32u, event.values.size());
  EXPECT_EQ(2.0f, event.values[8]);
  EXPECT_EQ(static_cast<float>(event.timestamp), event.values[0]);
}

}  // namespace
}  // namespace android::vesk::binder
