/*
 * Each overload flattens one library record into an Event: it returns false on an invalid record,
 * builds a local Event, sizes its `values` once, fills them by index as floats, and hands the
 * result to StoreInto. The caller's Event is therefore written only at the very end. Nothing is
 * shared between calls, so the sampling results can be converted outside any lock.
 */
#include "event_conversion.h"

#include <veskservice/client_constants.h>

#include <utility>
#include <vector>

namespace android::vesk::binder {
namespace {

using aidl::android::vesk::Event;
namespace als = veskservice::als;
namespace flicker = veskservice::flicker;
namespace range = veskservice::range;

// The layout clients read must match the records it is taken from.
static_assert(als::kValueCount == sizeof(ALSResult::channel) / sizeof(float));
static_assert(flicker::kPairs == sizeof(FlickerResult::first) / sizeof(uint32_t));
// The clamp in the range overload uses this constant to bound its index into `data.zones`, which
// is sized by the library's one.
static_assert(range::kMaxZones == static_cast<size_t>(hux::kMaxZones));

// Moving `values` hands over the buffer without copying elements, and replaces what a reused Event
// held from an earlier sample.
void StoreInto(Event&& local, Event* event) {
  event->tag = local.tag;
  event->timestamp = local.timestamp;
  event->scale_a = local.scale_a;
  event->scale_b = local.scale_b;
  event->values = std::move(local.values);
}

// No bounds check: `values` must already be resized past `position`. A float is exact for integers
// only up to 16777216, so 16777217 is stored as 16777216.
template <typename T>
void Put(std::vector<float>* values, size_t position, T member) {
  (*values)[position] = static_cast<float>(member);
}

void PutZone(const ZoneRecord& z, size_t zone, std::vector<float>* values) {
  const auto at = [zone](size_t offset) { return range::ZoneValue(zone, offset); };
  Put(values, at(range::kZoneByte1), z.byte_1);
  Put(values, at(range::kZoneWord1), z.word_1);
  Put(values, at(range::kZoneWord2), z.word_2);
  Put(values, at(range::kZoneDword1), z.dword_1);
  Put(values, at(range::kZoneDword2), z.dword_2);
  Put(values, at(range::kZoneDword3), z.dword_3);
  Put(values, at(range::kZoneWord3), z.word_3);
  Put(values, at(range::kZoneByte2), z.byte_2);
  Put(values, at(range::kZoneByte3), z.byte_3);
  Put(values, at(range::kZoneByte4), z.byte_4);
  Put(values, at(range::kZoneByte5), z.byte_5);
}

}  // namespace

bool ToEvent(const ALSResult& result, Event* event) {
  if (!result.valid) return false;
  Event local{};
  local.tag = result.tag;
  local.timestamp = result.timestamp;
  local.scale_a = result.factor_2;
  local.scale_b = result.factor_1;
  // The fifth channel goes before the fourth: clients expect this order.
  local.values.resize(als::kValueCount);
  for (size_t i = 0; i < als::kValueCount; ++i) {
    // The table is indexed by output position and gives the source channel, so values[3] takes
    // channel[4].
    local.values[i] = result.channel[als::kChannelOf[i]];
  }
  StoreInto(std::move(local), event);
  return true;
}

bool ToEvent(const FlickerResult& result, Event* event) {
  if (!result.valid) return false;
  Event local{};
  local.tag = result.tag;
  local.timestamp = result.timestamp;
  local.scale_a = result.factor;
  local.values.resize(flicker::kValueCount);
  for (size_t i = 0; i < flicker::kPairs; ++i) {
    Put(&local.values, flicker::First(i), result.first[i]);
    Put(&local.values, flicker::Second(i), result.second[i]);
  }
  StoreInto(std::move(local), event);
  return true;
}

bool ToEvent(const hux::MultiRangingData& data, Event* event) {
  if (!data.valid) return false;
  // The record holds four zones; a larger count from the library must not
  // read past them.
  const size_t zones = data.zone_count < range::kMaxZones ? data.zone_count : range::kMaxZones;
  Event local{};
  local.timestamp = data.timestamp;
  // Two zones give 10 + 2 * 11 = 32 values; zero zones leave just the header.
  local.values.resize(range::ValueCount(zones));
  Put(&local.values, range::kTimestamp, data.timestamp);
  Put(&local.values, range::kByte1, data.byte_1);
  Put(&local.values, range::kByte2, data.byte_2);
  Put(&local.values, range::kByte3, data.byte_3);
  Put(&local.values, range::kByte4, data.byte_4);
  Put(&local.values, range::kWord1, data.word_1);
  Put(&local.values, range::kWord2, data.word_2);
  Put(&local.values, range::kByte5, data.byte_5);
  // Sent as the library reported it, not clamped: a count of 6 is stored as 6 beside four zones,
  // 54 values in all.
  Put(&local.values, range::kZoneCount, data.zone_count);
  Put(&local.values, range::kDword1, data.dword_1);
  for (size_t i = 0; i < zones; ++i) PutZone(data.zones[i], i, &local.values);
  StoreInto(std::move(local), event);
  return true;
}

}  // namespace android::vesk::binder
