// Layout is pinned by static_asserts in the headers; here, the defaults that
// a default-constructed record must have.
#include <gtest/gtest.h>
#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>

#include <new>

namespace {

// Builds a record in storage filled with junk, so that a missing default
// shows up as junk rather than as a lucky zero.
template <typename T, typename Check>
void OnDirtyDefault(Check check) {
  alignas(T) unsigned char storage[sizeof(T)];
  for (unsigned char& b : storage) b = 0xA5;
  T* record = new (storage) T;
  check(*record);
  record->~T();
}

TEST(SensorRecords, DefaultsOfAlsResult) {
  OnDirtyDefault<ALSResult>([](const ALSResult& r) {
    EXPECT_EQ(0, r.tag);
    EXPECT_EQ(0.0f, r.factor_1);
    EXPECT_EQ(0.0f, r.factor_2);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(0, r.timestamp);
  });
}

TEST(SensorRecords, DefaultsOfFlickerResult) {
  OnDirtyDefault<FlickerResult>([](const FlickerResult& r) {
    EXPECT_EQ(0, r.tag);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(0u, r.first[i]);
      EXPECT_EQ(0u, r.second[i]);
    }
    EXPECT_EQ(1.0f, r.factor);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(0, r.timestamp);
  });
}

TEST(SensorRecords, DefaultsOfMultiRangingData) {
  OnDirtyDefault<hux::MultiRangingData>(
      [](const hux::MultiRangingData& d) { EXPECT_FALSE(d.valid); });
}

}  // namespace
