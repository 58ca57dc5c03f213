// What veskctl prints: events (one readable line, or one JSON object a line)
// and the meaning of the daemon's refusals.
//
//   const OutputOptions options{/*json=*/false, /*grid=*/false, SteadyNowNs()};
//   std::fputs(FormatEvent(Mode::kAls, event, options).c_str(), stdout);
//   // als      t 5123.457 s  age 12 ms  tag 7    dim-light estimate 250.0  ch0 5946.2 ...
//   Fail(ExplainResult("Open", -19, Mode::kRange));
//   // Open refused with -19 (ENODEV): this device has no range sensor ...
//   HandleText(1804289384);  // "1804289384 (0x6b8b4568)"
//
// Every mode shows its time in seconds and its age at `now_ns`. The JSON form
// of an event carries the interface's fields as they are ("mode", "tag",
// "timestamp", "scale_a", "scale_b", "values"; floats written with the
// digits they hold, no more) and named ones derived from them ("time_ms",
// "age_ms"; "dim_light_estimate"; "peaks"; "zone_count", "zones"). The raw fields are what a
// replayed trace reads back. Pure functions.
#pragma once

#include <aidl/android/vesk/Event.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "arguments.h"

namespace veskctl {

struct OutputOptions {
  bool json = false;
  bool grid = false;   // range: the zones as a grid below the line
  int64_t now_ns = 0;  // steady clock, for each reading's age
};

// Ends with a newline: one line, and the grid's lines after it when asked.
std::string FormatEvent(Mode mode, const aidl::android::vesk::Event& event,
                        const OutputOptions& options);
nlohmann::json EventJson(Mode mode, const aidl::android::vesk::Event& event, int64_t now_ns);
// dump() of `object` and a newline.
std::string JsonLine(const nlohmann::json& object);
// The double nearest to the shortest decimal that reads back as `value`, so
// that JSON shows 5946.2, not 5946.2001953125.
double JsonFloat(float value);

// The range zones as a small grid of distances, one row of text a line.
std::string ZoneGrid(const aidl::android::vesk::Event& event);
// One line: the operation, the code with its errno name, the handle (when not
// 0) and what the code means here for a handle of `mode`.
std::string ExplainResult(const std::string& operation, int32_t result, Mode mode,
                          int32_t handle = 0);

// A handle in both forms the daemon's log lines use, decimal and hex.
std::string HandleText(int32_t handle);

}  // namespace veskctl
