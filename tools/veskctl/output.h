// What veskctl prints: events (readable or one JSON object a line) and the
// meaning of the daemon's refusals.
//
//   std::fputs(FormatEvent(Mode::kAls, event, /*json=*/false).c_str(), stdout);
//   // als   light 250.0 lux   channels 5946.2 3716.4 ...
//   Fail(ExplainResult("Open", -19));
//   // Open refused with -19 (ENODEV): this device has no sensor for that mode ...
//
// The JSON form of an event carries the interface's fields as they are
// ("mode", "tag", "timestamp", "scale_a", "scale_b", "values") and a few named
// ones derived from them ("lux"; "peaks"; "zone_count", "zones"). The raw
// fields are what a replayed trace reads back. Pure functions.
#pragma once

#include <aidl/android/vesk/Event.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "arguments.h"

namespace veskctl {

// Ends with a newline; the readable range form spans several lines.
std::string FormatEvent(Mode mode, const aidl::android::vesk::Event& event, bool json);
nlohmann::json EventJson(Mode mode, const aidl::android::vesk::Event& event);
// dump() of `object` and a newline.
std::string JsonLine(const nlohmann::json& object);

// The range zones as a small grid of distances, one row of text a line.
std::string ZoneGrid(const aidl::android::vesk::Event& event);
// The light estimate of an ALS event, in lux: values[1] / (scale_a * scale_b)
// * 67.27, the daemon's own dim-light estimate; negative without factors.
float LightEstimate(const aidl::android::vesk::Event& event);

// One line: the operation, the code with its errno name, and what it means here.
std::string ExplainResult(const std::string& operation, int32_t result);

}  // namespace veskctl
