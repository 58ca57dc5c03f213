/*
 * Flattens each sensor record into the float list of an Event. Each ToEvent tests the record's
 * valid flag first, fills a local Event and hands it to StoreInto as its last step, so a rejected
 * record leaves the caller's event as it was. Integers become floats, which are exact only up to
 * 2^24 in magnitude.
 */
#include "event_conversion.h"

#include <utility>
#include <vector>

namespace android::vesk::binder {
namespace {

using aidl::android::vesk::Event;

// Must match the lengths of the header list in the range conversion and of the list in AppendZone,
// since they size the reserve there.
constexpr size_t kRangeHeaderValues = 10;
constexpr size_t kZoneValues = 11;

void StoreInto(Event&& local, Event* event) {
  event->tag = local.tag;
  event->timestamp = local.timestamp;
  event->scale_a = local.scale_a;
  event->scale_b = local.scale_b;
  event->values = std::move(local.values);
}

void AppendZone(const ZoneRecord& z, std::vector<float>* values) {
  values->insert(
      values->end(),
      {static_cast<float>(z.byte_1), static_cast<float>(z.word_1), static_cast<float>(z.word_2),
       static_cast<float>(z.dword_1), static_cast<float>(z.dword_2), static_cast<float>(z.dword_3),
       static_cast<float>(z.word_3), static_cast<float>(z.byte_2), static_cast<float>(z.byte_3),
       static_cast<float>(z.byte_4), static_cast<float>(z.byte_5)});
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
  local.values = {result.channel[0], result.channel[1], result.channel[2], result.channel[4],
                  result.channel[3]};
  StoreInto(std::move(local), event);
  return true;
}

bool ToEvent(const FlickerResult& result, Event* event) {
  if (!result.valid) return false;
  Event local{};
  local.tag = result.tag;
  local.timestamp = result.timestamp;
  local.scale_a = result.factor;
  local.values.reserve(8);
  // Gives first[0], second[0], first[1], second[1] and so on, eight values in all.
  for (int i = 0; i < 4; ++i) {
    local.values.push_back(static_cast<float>(result.first[i]));
    local.values.push_back(static_cast<float>(result.second[i]));
  }
  StoreInto(std::move(local), event);
  return true;
}

bool ToEvent(const hux::MultiRangingData& data, Event* event) {
  if (!data.valid) return false;
  // The record holds four zones; a larger count from the library must not
  // read past them.
  const int zones = data.zone_count < hux::kMaxZones ? data.zone_count : hux::kMaxZones;
  Event local{};
  // The tag and both scales keep a fresh Event's defaults, and StoreInto writes those over the
  // caller's.
  local.timestamp = data.timestamp;
  // The ninth value is the record's own zone count, while the zones that follow are capped: a
  // count of 6 goes out as 6, with 10 + 4 * 11 = 54 values in the list.
  local.values = {static_cast<float>(data.timestamp),  static_cast<float>(data.byte_1),
                  static_cast<float>(data.byte_2),     static_cast<float>(data.byte_3),
                  static_cast<float>(data.byte_4),     static_cast<float>(data.word_1),
                  static_cast<float>(data.word_2),     static_cast<float>(data.byte_5),
                  static_cast<float>(data.zone_count), static_cast<float>(data.dword_1)};
  local.values.reserve(kRangeHeaderValues + kZoneValues * zones);
  for (int i = 0; i < zones; ++i) AppendZone(data.zones[i], &local.values);
  StoreInto(std::move(local), event);
  return true;
}

}  // namespace android::vesk::binder
