/*
 * Turns events and result codes into text. FormatEvent picks between JSON, built by EventJson, and
 * one of three readable forms, chosen by mode, that start with the same header. Both forms take
 * zones, peaks and the dim-light estimate from the same helpers, so they agree on which entries
 * count, though not on digits. ExplainResult is separate: it looks up a refusal by operation and
 * code together. No state is kept between calls; the current time comes in from the caller.
 */
#include "output.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "reading_time.h"

namespace veskctl {
namespace {

using aidl::android::vesk::Event;

namespace als = veskservice::als;
namespace flicker = veskservice::flicker;
namespace range = veskservice::range;

// The label of each ALS value: the sensor channel it holds.
constexpr const char* kAlsChannels[als::kValueCount] = {"ch0", "ch1", "ch2", "ch4", "ch3"};
// Values 3 and 4 are swapped against the channel numbers: value 3 holds ch4, value 4 holds ch3.
// The build stops if that order changes and the labels above do not.
static_assert(als::kChannelOf[3] == 4 && als::kChannelOf[4] == 3, "labels in the values' order");
// A derived estimate holds no more digits than this.
constexpr int kEstimateDigits = 6;
constexpr int kFloatDigits = 9;  // enough for any float to read back exactly
// An integer, so dividing an age in ns by it drops the fraction unless one side is made a double
// first.
constexpr int64_t kNsPerMs = 1000000;

struct Zone {
  long distance_mm;
  long status;
};

// Distance and status both travel as floats in event.values and are rounded to the nearest whole
// number here, so 1199.6 becomes 1200. The status is kept as a number; callers treat anything but
// 0 as worth showing.
std::vector<Zone> Zones(const Event& event) {
  std::vector<Zone> zones;
  for (size_t i = 0; i < range::ZonesIn(event.values); ++i) {
    zones.push_back(Zone{std::lround(event.values[range::ZoneValue(i, range::kZoneDistanceMm)]),
                         std::lround(event.values[range::ZoneValue(i, range::kZoneStatus)])});
  }
  return zones;
}

struct Peak {
  long hz;
  long amplitude;
};

// Pairs of (frequency, amplitude), as the simulated library reports them;
// empty pairs are left out.
std::vector<Peak> Peaks(const Event& event) {
  std::vector<Peak> peaks;
  // Testing the index of the pair's second value means a list that ends in the middle of a pair
  // loses that half pair instead of being read past its end.
  for (size_t i = 0; i < flicker::kPairs && flicker::Second(i) < event.values.size(); ++i) {
    const Peak peak{std::lround(event.values[flicker::First(i)]),
                    std::lround(event.values[flicker::Second(i)])};
    // Tested after rounding: a pair of 0.3 and 0.4 counts as empty, while one with a frequency and
    // amplitude 0 stays.
    if (peak.hz != 0 || peak.amplitude != 0) peaks.push_back(peak);
  }
  return peaks;
}

// `format` must take exactly one double. Text beyond 63 characters is cut.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Rounds to significant digits, not decimals, by way of text: 1234.5678 with 6 digits becomes
// 1234.57.
double Rounded(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.*g", digits, value);
  return std::strtod(text, nullptr);
}

// "age 12 ms", "age 4.2 s", "age 3.1 h"; "?" for a stamp after now.
std::string Age(std::optional<int64_t> age_ns) {
  if (!age_ns) return "age ?";
  const double ms = static_cast<double>(*age_ns) / kNsPerMs;
  // The unit changes at 10 seconds and at one hour: 9000 ms prints as "age 9000 ms", 12000 ms as
  // "age 12.0 s", 7200000 ms as "age 2.0 h".
  if (ms < 10000) return Printf("age %.0f ms", ms);
  if (ms < 3600e3) return Printf("age %.1f s", ms / 1e3);
  return Printf("age %.1f h", ms / 3600e3);
}

// What every mode's line starts with: the mode, when, how long ago.
std::string Header(Mode mode, const Event& event, int64_t now_ns) {
  // Fixed widths for the mode and the seconds keep the columns of a mixed stream aligned.
  char text[48];
  std::snprintf(text, sizeof(text), "%-8s t %10.3f s  ", ModeName(mode), TimeMs(mode, event) / 1e3);
  return text + Age(AgeNs(mode, event, now_ns));
}

std::string Tag(const Event& event) {
  char text[16];
  std::snprintf(text, sizeof(text), "  tag %-3u", static_cast<unsigned>(event.tag));
  return text;
}

std::string ReadableAls(const Event& event, int64_t now_ns) {
  std::string line = Header(Mode::kAls, event, now_ns) + Tag(event);
  const float estimate = veskservice::DimLightEstimate(event);
  // A negative estimate means there is none: it shows as "?" here, and EventJson leaves its field
  // out.
  line += estimate < 0 ? "  dim-light estimate ?" : Printf("  dim-light estimate %.1f", estimate);
  for (size_t i = 0; i < event.values.size(); ++i) {
    line += i == 0 ? "  " : " ";
    // Values beyond the known channels are still printed, under "ch?".
    line += i < std::size(kAlsChannels) ? kAlsChannels[i] : "ch?";
    line += Printf(" %.1f", event.values[i]);
  }
  line += Printf("  scale_a %g", event.scale_a) + Printf(" scale_b %g", event.scale_b);
  return line + "\n";
}

std::string ReadableFlicker(const Event& event, int64_t now_ns) {
  std::string line = Header(Mode::kFlicker, event, now_ns) + Tag(event);
  const std::vector<Peak> peaks = Peaks(event);
  if (peaks.empty()) line += "  no flicker";
  for (size_t i = 0; i < peaks.size(); ++i) {
    line += i == 0 ? "  " : ", ";
    line +=
        std::to_string(peaks[i].hz) + " Hz (amplitude " + std::to_string(peaks[i].amplitude) + ")";
  }
  return line + Printf("  scale_a %g", event.scale_a) + "\n";
}

// "frame 9  4 zones: 1200, 1250 (status 5), 1180, 1400 mm"
std::string ReadableRange(const Event& event, const OutputOptions& options) {
  std::string line = Header(Mode::kRange, event, options.now_ns);
  // A reading too short to hold a frame number is printed without one.
  if (event.values.size() > range::kFrame) {
    line += "  frame " + std::to_string(std::lround(event.values[range::kFrame]));
  }
  const std::vector<Zone> zones = Zones(event);
  line += "  " + std::to_string(zones.size()) + (zones.size() == 1 ? " zone" : " zones");
  for (size_t i = 0; i < zones.size(); ++i) {
    line += i == 0 ? ": " : ", ";
    line += std::to_string(zones[i].distance_mm);
    if (zones[i].status != 0) line += " (status " + std::to_string(zones[i].status) + ")";
  }
  if (!zones.empty()) line += " mm";
  line += "\n";
  return options.grid ? line + ZoneGrid(event) : line;
}

struct Meaning {
  const char* operation;
  int32_t result;
  const char* text;
};

namespace R = veskservice::result;

// Keyed by operation as well as code, since one code means different things: kInvalid is an
// unknown mode for Open but the wrong kind of handle for EnableLowPower. The operation strings
// must match those the callers pass, or the meaning is silently missing from the line.
const Meaning kMeanings[] = {
    {"Open", R::kNotPermitted,
     "the daemon already serves 10 handles; close one (or end a client) and try again"},
    {"Open", R::kInvalid, "the daemon does not know that mode"},
    {"Enable", R::kExists, "the handle is enabled already"},
    {"Enable", R::kNotImplemented, "the daemon does not know the handle, or cannot enable handles"},
    {"SetCallback", R::kNotPermitted, "the handle is enabled; a callback is set before Enable"},
    {"SetCallback", R::kInvalid, "the daemon does not know the handle"},
    {"SetCallback", R::kNotImplemented, "the daemon cannot take callbacks"},
    {"EnableLowPower", R::kInvalid, "low power applies to als and flicker handles only"},
    {"EnableLowPower", R::kNotImplemented, "the daemon does not know the handle"},
    {"PollOnce", R::kInvalid, "the daemon does not know the handle"},
    {"PollOnce", R::kNoData,
     "no new reading: the sensor stored no valid sample that this handle has not read (nobody "
     "keeps the mode sampling, or it is just starting; poll without --no-enable, or stream the "
     "mode in another terminal)"},
    {"GetFlickerRawData", R::kInvalid, "the handle is unknown or not a flicker handle"},
    {"GetFlickerRawData", R::kNotImplemented, "the daemon cannot read raw flicker data"},
    {"ConfigureParameters", R::kInvalid,
     "the handle is not a range handle, or there are not 11 values"},
    {"ConfigureParameters", R::kNotImplemented, "the daemon does not know the handle"},
};

// Which property gives a mode's sensor, and its default: the light sensors
// are off unless it says true, the range sensor on unless it says false.
std::string NoSensor(Mode mode) {
  if (mode == Mode::kRange) {
    return "this device has no range sensor: persist.vendor.camera.vesk_range_supported was "
           "false when the daemon started (default true), or the sensor did not start (see the "
           "daemon's log); on a host, drop persist.vendor.camera.vesk_range_supported=false from "
           "the property file and restart the daemon";
  }
  return "this device has no light sensors (als, flicker): "
         "persist.vendor.camera.vesk_supported was not true when the daemon started (default "
         "false), or the sensor did not start (see the daemon's log); on a host, put "
         "persist.vendor.camera.vesk_supported=true in the property file and restart the daemon";
}

}  // namespace

double JsonFloat(float value) {
  // NaN and infinities have no decimal to search for; the JSON library writes them as null.
  if (!std::isfinite(value)) return value;
  char text[32];
  // Tries ever longer decimals until one reads back as the same float. For the float nearest
  // 5946.2, four digits give 5946, a different float; five give 5946.2, which matches and is
  // returned as a double.
  for (int digits = 1; digits < kFloatDigits; ++digits) {
    std::snprintf(text, sizeof(text), "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) return std::strtod(text, nullptr);
  }
  return value;
}

nlohmann::json EventJson(Mode mode, const Event& event, int64_t now_ns) {
  nlohmann::json values = nlohmann::json::array();
  for (float value : event.values) values.push_back(JsonFloat(value));
  nlohmann::json object = {
      {"mode", ModeName(mode)},
      {"tag", static_cast<unsigned>(event.tag)},
      {"timestamp", event.timestamp},
      {"scale_a", JsonFloat(event.scale_a)},
      {"scale_b", JsonFloat(event.scale_b)},
      {"values", values},
      {"time_ms", TimeMs(mode, event)},
  };
  const std::optional<int64_t> age = AgeNs(mode, event, now_ns);
  // Whole milliseconds, cut and not rounded: 12900000 ns gives 12. The field is absent when the
  // stamp lies after now_ns.
  if (age) object["age_ms"] = *age / kNsPerMs;
  if (mode == Mode::kAls) {
    const float estimate = veskservice::DimLightEstimate(event);
    if (estimate >= 0) object["dim_light_estimate"] = Rounded(estimate, kEstimateDigits);
  } else if (mode == Mode::kFlicker) {
    // Set before the loop so that a reading without flicker carries an empty array, not a missing
    // field.
    object["peaks"] = nlohmann::json::array();
    for (const Peak& peak : Peaks(event)) {
      object["peaks"].push_back({{"hz", peak.hz}, {"amplitude", peak.amplitude}});
    }
  } else {
    const std::vector<Zone> zones = Zones(event);
    object["zone_count"] = zones.size();
    object["zones"] = nlohmann::json::array();
    for (const Zone& zone : zones) {
      object["zones"].push_back({{"distance_mm", zone.distance_mm}, {"status", zone.status}});
    }
  }
  return object;
}

std::string JsonLine(const nlohmann::json& object) { return object.dump() + "\n"; }

std::string FormatEvent(Mode mode, const Event& event, const OutputOptions& options) {
  if (options.json) return JsonLine(EventJson(mode, event, options.now_ns));
  switch (mode) {
    case Mode::kAls:
      return ReadableAls(event, options.now_ns);
    case Mode::kFlicker:
      return ReadableFlicker(event, options.now_ns);
    case Mode::kRange:
      return ReadableRange(event, options);
  }
  // Reached only by a mode that no case above names.
  return "";
}

// Works in two passes: the first makes the cell texts and finds the widest, the second pads each
// cell to that width. Five zones give 3 columns, since 2 x 2 is too few, and 2 rows with the last
// cell blank.
std::string ZoneGrid(const Event& event) {
  const std::vector<Zone> zones = Zones(event);
  if (zones.empty()) return "";
  // Square-ish: 4 zones make 2 x 2, 3 make 2 x 2 with one cell empty.
  size_t columns = 1;
  while (columns * columns < zones.size()) ++columns;
  std::vector<std::string> cells;
  size_t width = 0;
  for (const Zone& zone : zones) {
    std::string cell = std::to_string(zone.distance_mm) + " mm";
    if (zone.status != 0) cell += " s" + std::to_string(zone.status);
    width = std::max(width, cell.size());
    cells.push_back(cell);
  }
  std::string rule = "  +";
  // The 2 extra dashes cover the space on either side of a cell.
  for (size_t c = 0; c < columns; ++c) rule += std::string(width + 2, '-') + "+";
  rule += "\n";
  std::string grid = rule;
  for (size_t row = 0; row * columns < cells.size(); ++row) {
    grid += "  |";
    for (size_t c = 0; c < columns; ++c) {
      const size_t i = row * columns + c;
      // Positions after the last zone become blank cells, so that the last row closes with its
      // border.
      const std::string cell = i < cells.size() ? cells[i] : "";
      grid += " " + std::string(width - cell.size(), ' ') + cell + " |";
    }
    grid += "\n" + rule;
  }
  return grid;
}

std::string HandleText(int32_t handle) {
  char text[32];
  // The cast makes a negative number print as its 32-bit pattern: -1 gives 0xffffffff.
  std::snprintf(text, sizeof(text), "%d (0x%x)", handle, static_cast<uint32_t>(handle));
  return text;
}

std::string ExplainResult(const std::string& operation, int32_t result, Mode mode, int32_t handle) {
  std::string line = operation + " refused with " + std::to_string(result) + " (" +
                     veskservice::result::Name(result) + ")";
  if (handle != 0) line += " for " + std::string(ModeName(mode)) + " handle " + HandleText(handle);
  // Handled outside the table because the advice depends on the mode: the range sensor and the
  // light sensors have separate properties with opposite defaults.
  if (operation == "Open" && result == veskservice::result::kNoDevice) {
    return line + ": " + NoSensor(mode);
  }
  for (const Meaning& meaning : kMeanings) {
    if (operation == meaning.operation && result == meaning.result) {
      return line + ": " + meaning.text;
    }
  }
  // A pair not in the table still gets its code and name, without a meaning.
  return line;
}

}  // namespace veskctl
