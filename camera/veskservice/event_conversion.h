// Conversion of the sensor libraries' result records into the Event that
// clients receive.
//
//   Event event{};
//   if (!ToEvent(stored_als_result, &event)) { /* invalid sample: untouched */ }
//
// Pure functions, safe on any thread. On a valid record the four scalar fields
// of `*event` are overwritten and its `values` replaced (never appended to);
// on an invalid one (`valid` false) `*event` is left untouched and the result
// is false. The positions in `values` are those of
// <veskservice/client_constants.h>, which clients read them by.
#pragma once

#include <aidl/android/vesk/Event.h>
#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>

namespace android::vesk::binder {

// tag, timestamp, scale_a = factor_2, scale_b = factor_1, five channel values
// in the order 0, 1, 2, 4, 3.
bool ToEvent(const ALSResult& result, aidl::android::vesk::Event* event);
// tag, timestamp, scale_a = factor, the two arrays interleaved pairwise.
bool ToEvent(const FlickerResult& result, aidl::android::vesk::Event* event);
// timestamp, a header of ten values, then eleven values per zone (at most
// hux::kMaxZones zones, whatever `zone_count` says).
bool ToEvent(const hux::MultiRangingData& data, aidl::android::vesk::Event* event);

}  // namespace android::vesk::binder
