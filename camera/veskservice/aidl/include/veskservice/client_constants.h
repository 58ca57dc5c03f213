// What a client of IVESKService needs beside the generated interface: the
// sensor modes, the result codes, where each value of an Event sits, the
// daemon's dim-light estimate of an ALS event, and the range sensor's
// settings as ConfigureParameters takes them.
//
//   #include <veskservice/client_constants.h>
//   namespace vc = veskservice;
//
//   int32_t handle = 0;
//   service->Open(static_cast<int32_t>(vc::SensorMode::kRange), &handle);
//   if (handle == vc::result::kNoDevice) { /* this device has no range sensor */ }
//   ...
//   // in OnEvent of a range handle:
//   for (size_t zone = 0; zone < vc::range::ZonesIn(event.values); ++zone) {
//     float mm = event.values[vc::range::ZoneValue(zone, vc::range::kZoneDistanceMm)];
//   }
//   // of an ALS handle:
//   float estimate = vc::DimLightEstimate(event);  // negative without factors
//
// The daemon fills Events by these tables, and veskctl reads them by the same
// names. Header only; constants and pure functions, safe on any thread.
#pragma once

#include <aidl/android/vesk/Event.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veskservice {

// The mode a handle is opened for: Open's argument. Every other value is
// refused with result::kInvalid.
enum class SensorMode : int32_t { kAls = 1, kFlicker = 2, kRange = 3 };

constexpr bool IsSensorMode(int32_t value) {
  return value >= static_cast<int32_t>(SensorMode::kAls) &&
         value <= static_cast<int32_t>(SensorMode::kRange);
}

// "als", "flicker", "range".
constexpr const char* SensorModeName(SensorMode mode) {
  switch (mode) {
    case SensorMode::kAls:
      return "als";
    case SensorMode::kFlicker:
      return "flicker";
    case SensorMode::kRange:
      return "range";
  }
  return "?";
}

// The daemon serves at most this many open handles; Open past it gives
// result::kNotPermitted.
inline constexpr int32_t kClientLimit = 10;

// The int result of an operation. Transactions never fail for a refusal: the
// status is OK and the result holds one of these (Open: a positive handle on
// success). The values are the negated Linux errno numbers of the same names.
// An unknown handle gives kInvalid from SetCallback, PollOnce and
// GetFlickerRawData, but kNotImplemented from Enable, EnableLowPower and
// ConfigureParameters: treat any negative result as a refusal.
namespace result {
inline constexpr int32_t kOk = 0;
// EPERM. Open: the client limit is reached. SetCallback: the handle is enabled.
inline constexpr int32_t kNotPermitted = -1;
// EEXIST. Enable: the handle is enabled already.
inline constexpr int32_t kExists = -17;
// ENODEV. Open: the device has no sensor for the mode.
inline constexpr int32_t kNoDevice = -19;
// EINVAL. An invalid mode, handle, parameter count, or a mode the operation
// does not apply to.
inline constexpr int32_t kInvalid = -22;
// ENOSYS. Enable, EnableLowPower, ConfigureParameters: an unknown handle.
inline constexpr int32_t kNotImplemented = -38;
// ENODATA. PollOnce: no valid reading this handle has not had yet.
inline constexpr int32_t kNoData = -61;

// "EPERM", "EEXIST", "ENODEV", "EINVAL", "ENOSYS", "ENODATA"; "?" for others.
constexpr const char* Name(int32_t code) {
  switch (code) {
    case kNotPermitted:
      return "EPERM";
    case kExists:
      return "EEXIST";
    case kNoDevice:
      return "ENODEV";
    case kInvalid:
      return "EINVAL";
    case kNotImplemented:
      return "ENOSYS";
    case kNoData:
      return "ENODATA";
    default:
      return "?";
  }
}
}  // namespace result

// ALS events: `timestamp` in ns of the steady clock, `scale_a` and `scale_b`
// the sensor's two factors, and five channel values.
namespace als {
inline constexpr size_t kValueCount = 5;
// values[i] holds the sensor's channel kChannelOf[i]: the fifth channel comes
// before the fourth.
inline constexpr size_t kChannelOf[kValueCount] = {0, 1, 2, 4, 3};
// The channel that the dim-light estimate is taken from.
inline constexpr size_t kEstimateValue = 1;
}  // namespace als

// The daemon's dim-light estimate, values[1] / (scale_a * scale_b) * 67.27:
// the figure by which it picks its flicker capture (a long one below 6.0).
// It is the daemon's own scale, not a calibrated lux reading. Negative when
// the event has no such value or no positive factors.
inline constexpr float kDimLightFactor = 67.27f;
inline constexpr float kDimLightThreshold = 6.0f;
inline float DimLightEstimate(const aidl::android::vesk::Event& event) {
  const float factors = event.scale_a * event.scale_b;
  if (event.values.size() <= als::kEstimateValue || factors <= 0) return -1;
  return event.values[als::kEstimateValue] / factors * kDimLightFactor;
}

// Flicker events: `timestamp` in ns of the steady clock, `scale_a` the
// sensor's factor, and four pairs of the sensor's two arrays, interleaved:
// values[First(i)], values[Second(i)]. The host's simulated library puts a
// peak's frequency in Hz first and its amplitude second; a pair of zeros is
// no peak.
namespace flicker {
inline constexpr size_t kPairs = 4;
inline constexpr size_t kValueCount = 2 * kPairs;
constexpr size_t First(size_t pair) { return 2 * pair; }
constexpr size_t Second(size_t pair) { return 2 * pair + 1; }
}  // namespace flicker

// Range events: `timestamp` in ms of the steady clock, cut to 32 bits (it
// wraps every 49.7 days), `tag` and the scales 0. The values: a header of
// kHeaderValues, then kZoneValues for each zone, at ZoneValue(zone, offset).
// Each value is a member of the range library's records; the names below are
// those members, with what the host's simulated library means by them.
namespace range {
inline constexpr size_t kMaxZones = 4;
inline constexpr size_t kHeaderValues = 10;
inline constexpr size_t kZoneValues = 11;

// Header positions.
inline constexpr size_t kTimestamp = 0;  // uint32, as `timestamp`
inline constexpr size_t kByte1 = 1;      // uint8: a frame counter
inline constexpr size_t kByte2 = 2;      // uint8
inline constexpr size_t kByte3 = 3;      // uint8
inline constexpr size_t kByte4 = 4;      // uint8
inline constexpr size_t kWord1 = 5;      // uint16
inline constexpr size_t kWord2 = 6;      // int16
inline constexpr size_t kByte5 = 7;      // uint8
inline constexpr size_t kZoneCount = 8;  // uint8: the zones that follow
inline constexpr size_t kDword1 = 9;     // uint32
inline constexpr size_t kFrame = kByte1;

// Offsets within a zone's values.
inline constexpr size_t kZoneByte1 = 0;   // uint8: the zone's status, 0 when valid
inline constexpr size_t kZoneWord1 = 1;   // int16
inline constexpr size_t kZoneWord2 = 2;   // int16
inline constexpr size_t kZoneDword1 = 3;  // uint32: the distance in mm
inline constexpr size_t kZoneDword2 = 4;  // uint32
inline constexpr size_t kZoneDword3 = 5;  // uint32
inline constexpr size_t kZoneWord3 = 6;   // int16
inline constexpr size_t kZoneByte2 = 7;   // uint8
inline constexpr size_t kZoneByte3 = 8;   // uint8
inline constexpr size_t kZoneByte4 = 9;   // uint8
inline constexpr size_t kZoneByte5 = 10;  // uint8
inline constexpr size_t kZoneStatus = kZoneByte1;
inline constexpr size_t kZoneDistanceMm = kZoneDword1;

constexpr size_t ValueCount(size_t zones) { return kHeaderValues + kZoneValues * zones; }
constexpr size_t ZoneValue(size_t zone, size_t offset) {
  return kHeaderValues + kZoneValues * zone + offset;
}
// The zones `values` holds whole, no more than its zone count says.
inline size_t ZonesIn(const std::vector<float>& values) {
  if (values.size() < kHeaderValues) return 0;
  const size_t groups = (values.size() - kHeaderValues) / kZoneValues;
  const float counted = values[kZoneCount];
  if (!(counted > 0)) return 0;  // NaN too
  return counted < static_cast<float>(groups) ? static_cast<size_t>(counted) : groups;
}
}  // namespace range

// ConfigureParameters' `params` of a range handle: kValueCount values, by
// position the fields of the range library's ControlSettings. Positions
// kFirstSwitch to kFirstSwitch + kSwitches - 1 are switches, on exactly when
// the value is 1; the others are passed on as they are.
namespace range_config {
inline constexpr size_t kValueCount = 11;
inline constexpr const char* kFieldNames[kValueCount] = {
    "dword_1", "dword_2", "dword_3", "dword_4", "flag_1",  "flag_2",
    "flag_3",  "dword_5", "dword_6", "dword_7", "dword_8",
};
inline constexpr size_t kFirstSwitch = 4;
inline constexpr size_t kSwitches = 3;
constexpr bool IsSwitch(size_t position) {
  return position >= kFirstSwitch && position < kFirstSwitch + kSwitches;
}
// The field's name; "?" past the last.
constexpr const char* FieldName(size_t position) {
  return position < kValueCount ? kFieldNames[position] : "?";
}
}  // namespace range_config

}  // namespace veskservice
