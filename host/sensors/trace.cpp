// ParseTrace: a JSON-lines trace of events back into the library records
// they were made from (the inverse of the daemon's Event tables).
#include <sim_sensors/control.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace vesk::host::sim {
namespace {

using nlohmann::json;

// Limits the gap between two readings of one mode. A gap of exactly 60 s still passes; a longer
// one fails the whole trace.
constexpr auto kMaxSpacing = std::chrono::seconds(60);
constexpr auto kSingleReadingSpacing = std::chrono::seconds(1);
constexpr size_t kAlsValues = 5;
constexpr size_t kFlickerValues = 8;
constexpr size_t kRangeHeader = 10;
constexpr size_t kZoneValues = 11;
// Far beyond any steady clock in ns, and exact as a double.
constexpr int64_t kMaxTimestamp = int64_t{1} << 62;

// Builds the DOM like nlohmann's own parser, keeping the parse error's text
// (without exceptions, the library offers it only to a SAX handler).
struct DomParser : nlohmann::detail::json_sax_dom_parser<json> {
  // The false turns the base's exceptions off, so a bad line ends in a return value and not in a
  // throw.
  explicit DomParser(json& root) : json_sax_dom_parser(root, false) {}
  // This hides the base's handler and does not override it. sax_parse is a template on the
  // handler's type, so it calls this one. Returning false stops the parse at the first error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message = e.what();
    return false;
  }
  std::string message;
};

// Reads one line's fields; the first failure names the field.
class Line {
 public:
  // Keeps a reference only, so the JSON object must outlive the Line.
  explicit Line(const json& object) : object_(object) {}

  // A fallback below min marks the field as required: the timestamp passes -1 with min 0 and must
  // be there, while tag passes 0 and may be left out. *out is written only on success.
  bool Integer(const char* name, int64_t min, int64_t max, int64_t fallback, int64_t* out) {
    auto it = object_.find(name);
    if (it == object_.end()) {
      if (fallback < min) return Fail(std::string("no \"") + name + "\"");
      *out = fallback;
      return true;
    }
    // The check goes through double, so 3.0 counts as whole and 3.5 does not. The value itself is
    // then read as int64_t unless it was written as a float, because a double would round integers
    // above 2^53.
    if (!it->is_number() || !Whole(it->get<double>(), min, max)) {
      return Fail(std::string("\"") + name + "\" must be a whole number from " +
                  std::to_string(min) + " to " + std::to_string(max));
    }
    *out = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
    return true;
  }

  bool Float(const char* name, float fallback, float* out) {
    auto it = object_.find(name);
    if (it == object_.end()) {
      *out = fallback;
      return true;
    }
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
      return Fail(std::string("\"") + name + "\" must be a number");
    }
    *out = it->get<float>();
    return true;
  }

  // Appends to *out, so callers pass an empty vector. min_count is only a lower bound that makes
  // the first indexes usable; callers check the exact count themselves.
  bool Values(size_t min_count, std::vector<double>* out) {
    auto it = object_.find("values");
    if (it == object_.end() || !it->is_array()) return Fail("no \"values\" array");
    for (const json& value : *it) {
      if (!value.is_number()) return Fail("\"values\" must hold numbers only");
      out->push_back(value.get<double>());
    }
    if (out->size() < min_count) {
      return Fail("\"values\" holds " + std::to_string(out->size()) + " numbers, not " +
                  std::to_string(min_count));
    }
    return true;
  }

  // values[index] as an integer of the given range.
  template <typename T>
  bool Field(const std::vector<double>& values, size_t index, T* out) {
    // There is no bounds check here: the index must lie within what Values, or a size check after
    // it, has already ensured.
    const double value = values[index];
    if (!Whole(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      // For a uint8_t field, 256 and 7.5 both end here. The int64_t braces make the limits print
      // as numbers, and they compile only for types whose limits fit int64_t.
      return Fail("values[" + std::to_string(index) + "] = " + Number(value) +
                  " does not fit its field (a whole number from " +
                  std::to_string(int64_t{std::numeric_limits<T>::min()}) + " to " +
                  std::to_string(int64_t{std::numeric_limits<T>::max()}) + ")");
    }
    *out = static_cast<T>(value);
    return true;
  }

  // Keeps the first message and drops later ones. It always returns false, so a caller can fail
  // and return in one statement.
  bool Fail(const std::string& message) {
    if (error_.empty()) error_ = message;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Both bounds are inclusive. For 0 to 255, 255.0 passes, 255.5 differs from its floor and 256 is
  // over the bound.
  static bool Whole(double value, int64_t min, int64_t max) {
    return std::isfinite(value) && value == std::floor(value) &&
           value >= static_cast<double>(min) && value <= static_cast<double>(max);
  }
  // A stream prints 7.5 as "7.5", where std::to_string would give "7.500000".
  static std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
  }

  const json& object_;
  std::string error_;
};

// The fields are read in a chain that stops at the first failure, so *r may be partly filled when
// this returns false. Callers must then discard it.
bool ParseAls(Line& line, ALSResult* r, int64_t* timestamp) {
  int64_t tag = 0;
  std::vector<double> v;
  if (!line.Integer("tag", 0, UINT8_MAX, 0, &tag) ||
      !line.Integer("timestamp", 0, kMaxTimestamp, -1, timestamp) ||
      !line.Float("scale_a", 0.0f, &r->factor_2) || !line.Float("scale_b", 0.0f, &r->factor_1) ||
      !line.Values(kAlsValues, &v)) {
    return false;
  }
  if (v.size() != kAlsValues) return line.Fail("an als reading has 5 values");
  r->tag = static_cast<uint8_t>(tag);
  // The event carries channel 4 before channel 3.
  const size_t channel_of_value[kAlsValues] = {0, 1, 2, 4, 3};
  // Values 10, 20, 30, 40, 50 land as channel[0..2] = 10, 20, 30, channel[4] = 40 and channel[3] =
  // 50.
  for (size_t i = 0; i < kAlsValues; ++i)
    r->channel[channel_of_value[i]] = static_cast<float>(v[i]);
  r->reserved = 0;
  r->timestamp = *timestamp;
  r->valid = true;
  return true;
}

bool ParseFlicker(Line& line, FlickerResult* r, int64_t* timestamp) {
  int64_t tag = 0;
  std::vector<double> v;
  if (!line.Integer("tag", 0, UINT8_MAX, 0, &tag) ||
      !line.Integer("timestamp", 0, kMaxTimestamp, -1, timestamp) ||
      !line.Float("scale_a", 1.0f, &r->factor) || !line.Values(kFlickerValues, &v)) {
    return false;
  }
  // Values has refused fewer than 8 numbers; this refuses more.
  if (v.size() != kFlickerValues) return line.Fail("a flicker reading has 8 values");
  // The values alternate between the two arrays: values[0] and [1] fill first[0] and second[0],
  // and values[6] and [7] fill first[3] and second[3].
  for (size_t i = 0; i < 4; ++i) {
    if (!line.Field(v, 2 * i, &r->first[i]) || !line.Field(v, 2 * i + 1, &r->second[i])) {
      return false;
    }
  }
  r->tag = static_cast<uint8_t>(tag);
  r->timestamp = *timestamp;
  r->valid = true;
  return true;
}

// Takes the kZoneValues numbers from base on, in the record's wire order. The caller must have
// checked that v reaches base + 10, and the chain stops at the first value that does not fit.
bool ParseZone(Line& line, const std::vector<double>& v, size_t base, ZoneRecord* z) {
  return line.Field(v, base + 0, &z->byte_1) && line.Field(v, base + 1, &z->word_1) &&
         line.Field(v, base + 2, &z->word_2) && line.Field(v, base + 3, &z->dword_1) &&
         line.Field(v, base + 4, &z->dword_2) && line.Field(v, base + 5, &z->dword_3) &&
         line.Field(v, base + 6, &z->word_3) && line.Field(v, base + 7, &z->byte_2) &&
         line.Field(v, base + 8, &z->byte_3) && line.Field(v, base + 9, &z->byte_4) &&
         line.Field(v, base + 10, &z->byte_5);
}

bool ParseRange(Line& line, hux::MultiRangingData* d, int64_t* timestamp) {
  std::vector<double> v;
  // The upper limit is UINT32_MAX, unlike the 64-bit timestamps of the other modes, and at least
  // the ten header values must be present before they are indexed below.
  if (!line.Integer("timestamp", 0, UINT32_MAX, -1, timestamp) || !line.Values(kRangeHeader, &v)) {
    return false;
  }
  *d = hux::MultiRangingData{};
  if (!line.Field(v, 0, &d->timestamp) || !line.Field(v, 1, &d->byte_1) ||
      !line.Field(v, 2, &d->byte_2) || !line.Field(v, 3, &d->byte_3) ||
      !line.Field(v, 4, &d->byte_4) || !line.Field(v, 5, &d->word_1) ||
      !line.Field(v, 6, &d->word_2) || !line.Field(v, 7, &d->byte_5) ||
      !line.Field(v, 8, &d->zone_count) || !line.Field(v, 9, &d->dword_1)) {
    return false;
  }
  if (d->timestamp != *timestamp) return line.Fail("values[0] must repeat the timestamp");
  // Comes before the size check and the loop, since zone_count bounds the writes into d->zones.
  if (d->zone_count > hux::kMaxZones) return line.Fail("a range reading has at most 4 zones");
  // The count must match exactly: two zones need 10 + 11 * 2 = 32 values. This is what makes
  // ParseZone's unchecked indexes valid.
  if (v.size() != kRangeHeader + kZoneValues * d->zone_count) {
    return line.Fail("a range reading with " + std::to_string(d->zone_count) + " zones has " +
                     std::to_string(kRangeHeader + kZoneValues * d->zone_count) + " values");
  }
  for (size_t i = 0; i < d->zone_count; ++i) {
    if (!ParseZone(line, v, kRangeHeader + kZoneValues * i, &d->zones[i])) return false;
  }
  d->valid = true;
  return true;
}

// Adds a reading to its mode's track; `unit` is the timestamp's length.
template <typename Record>
class TrackBuilder {
 public:
  // The track is filled in place and the mode's name is kept as a pointer, so both must outlive
  // the builder.
  TrackBuilder(ReplayTrack<Record>* track, const char* mode, std::chrono::nanoseconds unit)
      : track_(track), mode_(mode), unit_(unit) {}

  bool Add(Line& line, const Record& record, int64_t timestamp) {
    std::chrono::microseconds after{0};
    // The first reading has no predecessor and gets a spacing of 0, which Finish replaces.
    if (!track_->records.empty()) {
      // Equal timestamps are allowed and give a spacing of 0. Order matters only within one mode,
      // as each has its own builder.
      if (timestamp < last_) {
        return line.Fail("\"timestamp\" " + std::to_string(timestamp) + " is before the " + mode_ +
                         " reading before it (" + std::to_string(last_) + ")");
      }
      // This cannot overflow: nanosecond timestamps stay within 2^62, and millisecond ones within
      // 32 bits. Range readings at 100 and 133 give 33 ms, stored as 33000 microseconds.
      const auto spacing = unit_ * (timestamp - last_);
      if (spacing > kMaxSpacing) {
        return line.Fail(std::string("more than 60 s after the ") + mode_ + " reading before it");
      }
      after = std::chrono::duration_cast<std::chrono::microseconds>(spacing);
    }
    // Both vectors grow together, so after[i] is the time between records[i - 1] and records[i].
    track_->records.push_back(record);
    track_->after.push_back(after);
    last_ = timestamp;
    return true;
  }

  // Starting again takes the last spacing (or a second for one reading).
  void Finish() {
    if (track_->records.empty()) return;
    const size_t n = track_->after.size();
    // Spacings of 0, 100 and 150 ms become 150, 100 and 150 ms.
    track_->after[0] = n > 1 ? track_->after[n - 1] : kSingleReadingSpacing;
  }

 private:
  ReplayTrack<Record>* track_;
  const char* mode_;
  const std::chrono::nanoseconds unit_;
  int64_t last_ = 0;
};

// The mode named by a line's "mode", or false.
bool ModeOf(const json& object, Sensor* mode) {
  auto found = object.find("mode");
  // A missing or non-string mode becomes "", which matches none of the names.
  const std::string name = found != object.end() && found->is_string() ? found->get<std::string>() : "";
  if (name == "als") *mode = Sensor::kAls;
  else if (name == "flicker") *mode = Sensor::kFlicker;
  else if (name == "range") *mode = Sensor::kRange;
  else return false;
  return true;
}

constexpr char kModeError[] = "\"mode\" must be \"als\", \"flicker\" or \"range\"";

// One JSON object of a line, or false with what is wrong with the text.
bool ParseObject(const std::string& text, json* object, std::string* error) {
  DomParser parser(*object);
  if (!json::sax_parse(text, &parser) || !parser.message.empty()) {
    *error = "not JSON (" + parser.message + ")";
    return false;
  }
  // Bare numbers, strings and arrays are valid JSON too, but the field lookups need an object.
  if (!object->is_object()) {
    *error = "not a JSON object";
    return false;
  }
  return true;
}

// An injected reading is stamped when it is taken, so its line may leave
// the timestamp out; range repeats it as values[0].
void DefaultTimestamp(Sensor mode, json* object) {
  if (object->contains("timestamp")) return;
  const auto values = object->find("values");
  // A range line whose values start with 500 gets timestamp 500, which meets ParseRange's rule
  // that the two agree. When values is missing or does not start with a number, 0 is filled in and
  // ParseRange reports the real problem.
  const bool repeated = mode == Sensor::kRange && values != object->end() && values->is_array() &&
                        !values->empty() && (*values)[0].is_number();
  (*object)["timestamp"] = repeated ? (*values)[0] : json(0);
}

}  // namespace

// Works on a local copy, so *reading is unchanged on failure.
bool ParseReading(const std::string& text, Reading* reading, std::string* error) {
  json object;
  if (!ParseObject(text, &object, error)) return false;
  Reading parsed;
  if (!ModeOf(object, &parsed.mode)) {
    *error = kModeError;
    return false;
  }
  const auto valid = object.find("valid");
  if (valid != object.end() && !valid->is_boolean()) {
    *error = "\"valid\" must be true or false";
    return false;
  }
  const bool invalid = valid != object.end() && !valid->get<bool>();
  // A reading marked "valid": false may omit its values and then keeps default fields. If it does
  // carry values, they are parsed and checked like those of a valid one.
  if (!(invalid && !object.contains("values"))) {
    DefaultTimestamp(parsed.mode, &object);
    Line line(object);
    int64_t timestamp = 0;
    const bool ok = parsed.mode == Sensor::kAls       ? ParseAls(line, &parsed.als, &timestamp)
                    : parsed.mode == Sensor::kFlicker ? ParseFlicker(line, &parsed.flicker, &timestamp)
                                                      : ParseRange(line, &parsed.range, &timestamp);
    if (!ok) {
      *error = line.error();
      return false;
    }
  }
  // Must follow the parsing, because each parser sets its own record's valid flag to true.
  parsed.als.valid = parsed.flicker.valid = parsed.range.valid = !invalid;
  *reading = parsed;
  return true;
}

// *trace is replaced only once the whole text has parsed. Unlike ParseReading, this fills in no
// timestamp, so every reading must carry one.
bool ParseTrace(const std::string& text, Trace* trace, std::string* error) {
  Trace parsed;
  TrackBuilder<ALSResult> als(&parsed.als, "als", std::chrono::nanoseconds(1));
  TrackBuilder<FlickerResult> flicker(&parsed.flicker, "flicker", std::chrono::nanoseconds(1));
  TrackBuilder<hux::MultiRangingData> range(&parsed.range, "range", std::chrono::milliseconds(1));
  std::istringstream in(text);
  std::string content;
  // Blank and comment lines are counted as well, so the number in an error matches the line in the
  // file.
  for (int number = 1; std::getline(in, content); ++number) {
    const size_t start = content.find_first_not_of(" \t\r");
    if (start == std::string::npos || content[start] == '#') continue;
    const std::string prefix = "line " + std::to_string(number) + ": ";
    json object;
    if (!ParseObject(content, &object, error)) {
      *error = prefix + *error;
      return false;
    }
    Line line(object);
    auto mode = object.find("mode");
    const std::string name =
        mode != object.end() && mode->is_string() ? mode->get<std::string>() : "";
    int64_t timestamp = 0;
    bool ok = false;
    if (name == "als") {
      // The reading joins its track only if it parsed; either step leaves its reason in line.
      ALSResult r{};
      ok = ParseAls(line, &r, &timestamp) && als.Add(line, r, timestamp);
    } else if (name == "flicker") {
      FlickerResult r{};
      ok = ParseFlicker(line, &r, &timestamp) && flicker.Add(line, r, timestamp);
    } else if (name == "range") {
      hux::MultiRangingData d{};
      ok = ParseRange(line, &d, &timestamp) && range.Add(line, d, timestamp);
    } else {
      // The result is not needed, as ok is still false; only the message matters.
      line.Fail(kModeError);
    }
    if (!ok) {
      *error = prefix + line.error();
      return false;
    }
  }
  if (parsed.als.records.empty() && parsed.flicker.records.empty() &&
      parsed.range.records.empty()) {
    *error = "no readings in the trace";
    return false;
  }
  // Runs after the last line, because the first spacing is taken from the last one. Tracks without
  // readings are left empty.
  als.Finish();
  flicker.Finish();
  range.Finish();
  *trace = std::move(parsed);
  return true;
}

}  // namespace vesk::host::sim
