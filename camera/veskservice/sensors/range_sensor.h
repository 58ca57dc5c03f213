// The range-sensor library, as the daemon calls it: the multi-zone range
// sensor, its settings and its result record.
//
//   hux::RangeSensor* range = hux::RangeSensor::Create();   // null: no sensor
//   if (range != nullptr && range->Init() == 0) {
//     range->Enable(true);
//     hux::MultiRangingData data{};
//     range->Process(3, &data);
//   }
//   hux::RangeSensor::Destroy();                              // always safe
//
// Create() hands out the library's one object (or null); Destroy() releases
// it and may be called whether or not Create() succeeded. Calls may come from
// several threads at once (a sampling read while a binder thread configures
// the sensor). Int results are the library's status; only Init's is used
// (0 = ready). The records are copied whole, so their layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

// One zone of a range sample.
struct ZoneRecord {
  uint8_t byte_1;
  int16_t word_1;
  int16_t word_2;
  uint32_t dword_1;
  uint32_t dword_2;
  uint32_t dword_3;
  int16_t word_3;
  uint8_t byte_2;
  uint8_t byte_3;
  uint8_t byte_4;
  uint8_t byte_5;
};

namespace hux {

inline constexpr int kMaxZones = 4;

// One range sample. Only `valid` has a default; value-initialise
// (`MultiRangingData d{}`) for zeros.
struct MultiRangingData {
  uint32_t timestamp;
  uint8_t byte_1;
  uint8_t byte_2;
  uint8_t zone_count;  // zones filled in `zones`, at most kMaxZones
  uint8_t byte_3;
  ZoneRecord zones[kMaxZones];
  uint8_t byte_4;
  uint16_t word_1;
  int16_t word_2;
  uint8_t byte_5;
  bool valid = false;
  uint32_t dword_1;
};

// Eleven tuning values for the sensor, by position.
struct ControlSettings {
  int32_t dword_1 = 0;
  int32_t dword_2 = 0;
  int32_t dword_3 = 0;
  int32_t dword_4 = 0;
  bool flag_1 = false;
  bool flag_2 = false;
  bool flag_3 = false;
  int32_t dword_5 = 0;
  int32_t dword_6 = 0;
  int32_t dword_7 = 0;
  int32_t dword_8 = 0;
};

class RangeSensor {
 public:
  static RangeSensor* Create();
  static void Destroy();

  // Prepares the sensor; 0 when it is ready to range.
  int Init();
  int Enable(bool enable);
  int Uninit();
  // One ranging cycle into `data`; `mode` is a library constant (the daemon
  // passes 3).
  int Process(int mode, MultiRangingData* data);
  int ConfigureParameters(const ControlSettings& settings);

  RangeSensor(const RangeSensor&) = delete;
  RangeSensor& operator=(const RangeSensor&) = delete;

 private:
  RangeSensor() = default;
  ~RangeSensor() = default;
};

}  // namespace hux

static_assert(sizeof(ZoneRecord) == 28 && alignof(ZoneRecord) == 4);
static_assert(offsetof(ZoneRecord, byte_1) == 0);
static_assert(offsetof(ZoneRecord, word_1) == 2);
static_assert(offsetof(ZoneRecord, word_2) == 4);
static_assert(offsetof(ZoneRecord, dword_1) == 8);
static_assert(offsetof(ZoneRecord, dword_2) == 12);
static_assert(offsetof(ZoneRecord, dword_3) == 16);
static_assert(offsetof(ZoneRecord, word_3) == 20);
static_assert(offsetof(ZoneRecord, byte_2) == 22);
static_assert(offsetof(ZoneRecord, byte_3) == 23);
static_assert(offsetof(ZoneRecord, byte_4) == 24);
static_assert(offsetof(ZoneRecord, byte_5) == 25);

static_assert(sizeof(hux::MultiRangingData) == 132 && alignof(hux::MultiRangingData) == 4);
static_assert(offsetof(hux::MultiRangingData, timestamp) == 0);
static_assert(offsetof(hux::MultiRangingData, byte_1) == 4);
static_assert(offsetof(hux::MultiRangingData, byte_2) == 5);
static_assert(offsetof(hux::MultiRangingData, zone_count) == 6);
static_assert(offsetof(hux::MultiRangingData, byte_3) == 7);
static_assert(offsetof(hux::MultiRangingData, zones) == 8);
static_assert(offsetof(hux::MultiRangingData, byte_4) == 120);
static_assert(offsetof(hux::MultiRangingData, word_1) == 122);
static_assert(offsetof(hux::MultiRangingData, word_2) == 124);
static_assert(offsetof(hux::MultiRangingData, byte_5) == 126);
static_assert(offsetof(hux::MultiRangingData, valid) == 127);
static_assert(offsetof(hux::MultiRangingData, dword_1) == 128);

static_assert(sizeof(hux::ControlSettings) == 36);
static_assert(offsetof(hux::ControlSettings, flag_1) == 16);
static_assert(offsetof(hux::ControlSettings, flag_3) == 18);
static_assert(offsetof(hux::ControlSettings, dword_5) == 20);
static_assert(offsetof(hux::ControlSettings, dword_8) == 32);
