/*
 * Turns one DumpState snapshot into sectioned text or a single line of JSON, and reads the
 * arguments that choose the form. DumpText and DumpJson both answer a busy snapshot first and stop
 * there; otherwise they pass the handles, modes and properties to small formatters that return
 * strings. No lock is taken and no state kept here, so the snapshot must not change while it is
 * formatted. JsonObject and JsonArray join values as they come, so text has to go through
 * JsonQuote first. The two forms share few formatters: a new field needs a line in each.
 */
#include "state_dump.h"

#include <veskservice/client_constants.h>

#include <cstdio>

namespace android::vesk::binder {
namespace {

// The length a UTF-8 sequence has by its first byte; 0 for a byte that
// cannot start one.
size_t SequenceLength(unsigned char lead) {
  // The mask keeps the length marker and drops the payload bits: 0xe2 & 0xf0 is 0xe0, so three
  // bytes. A continuation byte such as 0x82 matches no test and gives 0.
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 0;
}

// The length of the UTF-8 sequence at `text[i]`, or 0 when it is not one.
size_t Utf8Length(std::string_view text, size_t i) {
  // Plain char may be signed; without the cast 0xe2 would be negative and pass for ASCII in the
  // range tests.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const size_t length = SequenceLength(byte(i));
  if (length <= 1) return length;
  // A sequence cut off by the end of the text is refused here, before the loop below would read
  // past it.
  if (i + length > text.size()) return 0;
  // The shift leaves the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
  // four. The bytes e2 82 ac start at 0x2, then grow six bits a step to 0x82 and 0x20ac.
  uint32_t code = byte(i) & (0x7fu >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by length, and lengths 0 and 1 have already returned. The bytes c0 af
  // decode to 0x2f, below the 0x80 a two-byte form must reach, so they are refused.
  if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Takes one ASCII character; JsonQuote copies longer sequences whole and never sends their bytes
// here.
void AppendEscaped(char c, std::string* out) {
  switch (c) {
    case '"':
      *out += "\\\"";
      return;
    case '\\':
      *out += "\\\\";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\r':
      *out += "\\r";
      return;
    default:
      break;
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    char escaped[8];
    std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
    *out += escaped;
    return;
  }
  *out += c;
}

std::string Bool(bool value) { return value ? "true" : "false"; }

// `"key":value` pairs joined into one object; values are JSON already.
class JsonObject {
 public:
  // The text starts as an open brace, so a size above 1 means a pair is already there and a comma
  // is due. The key is quoted here but the value is not, and a repeated key is not noticed.
  JsonObject& Add(std::string_view key, const std::string& value) {
    text_ += (text_.size() > 1 ? "," : "") + JsonQuote(key) + ":" + value;
    return *this;
  }
  // Returns a closed copy and leaves the object itself open; with no pairs added it gives {}.
  std::string Close() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

// The comma follows the same size test as in JsonObject, and an empty list gives [].
std::string JsonArray(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? "," : "") + item;
  return text + "]";
}

std::string JsonInts(const std::vector<int32_t>& values) {
  std::vector<std::string> items;
  for (int32_t value : values) items.push_back(std::to_string(value));
  return JsonArray(items);
}

// "0x6b8b4568", as the work loops' lines write a handle.
std::string Hex(int32_t handle) {
  // Cast to unsigned, a negative handle prints as its 32-bit pattern: -1 is 0xffffffff. That
  // longest form takes 11 bytes with its terminator.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(handle));
  return text;
}

// The handle is given twice because JSON has no hex numbers: as a number for programs and as a
// string to match against log lines.
std::string JsonHandle(const DumpHandle& h) {
  return JsonObject()
      .Add("handle", std::to_string(h.handle))
      .Add("handle_hex", JsonQuote(Hex(h.handle)))
      .Add("mode", JsonQuote(DumpModeName(h.mode)))
      .Add("period_ms", std::to_string(h.period_ms))
      .Add("state", JsonQuote(h.enabled ? "enabled" : "disabled"))
      .Add("callback", Bool(h.has_callback))
      .Add("opener_pid", std::to_string(h.opener_pid))
      .Add("opener_uid", std::to_string(h.opener_uid))
      .Add("events_delivered", std::to_string(h.events_delivered))
      .Close();
}

std::string JsonSample(const std::optional<DumpSample>& sample) {
  // null means nothing was ever stored, while a stored but invalid sample is an object with valid
  // set to false.
  if (!sample) return "null";
  return JsonObject()
      .Add("valid", Bool(sample->valid))
      .Add("timestamp", std::to_string(sample->timestamp))
      .Add("read_at_ms", std::to_string(sample->read_at_ms))
      .Add("age_ms", std::to_string(sample->age_ms))
      .Close();
}

// The keys depend on the mode's condition, so a reader must test sensor and then work_loop_busy
// before it looks for the others.
std::string JsonMode(const DumpMode& m, int32_t internal_handle) {
  JsonObject object;
  object.Add("sensor", Bool(m.has_sensor));
  if (!m.has_sensor) return object.Close();
  object.Add("work_loop_busy", Bool(m.work_loop_busy));
  // These three values belong to the work loop's lock. While the loop is busy they are left out
  // instead of shown as zeros; the active period and the sample do not need that lock and are
  // given either way.
  if (!m.work_loop_busy) {
    std::vector<std::string> periods;
    for (const auto& [handle, period] : m.handle_periods) {
      periods.push_back(JsonObject()
                            .Add("handle", std::to_string(handle))
                            .Add("handle_hex", JsonQuote(Hex(handle)))
                            .Add("period_ms", std::to_string(period))
                            .Add("display", Bool(handle == internal_handle))
                            .Close());
    }
    object.Add("enable_count", std::to_string(m.enable_count))
        .Add("handle_periods", JsonArray(periods))
        .Add("sampling", Bool(m.sampling));
  }
  return object.Add("active_period_ms", std::to_string(m.active_period_ms))
      .Add("latest_sample", JsonSample(m.latest))
      .Close();
}

std::string JsonProperties(const std::vector<DumpProperty>& properties) {
  JsonObject object;
  for (const DumpProperty& p : properties) {
    object.Add(p.name, Bool(p.value));
  }
  return object.Close();
}

// Two lines: what the handle is, then who opened it and what it was handed.
std::string TextHandle(const DumpHandle& h) {
  return "  handle " + DumpHandleText(h.handle) + ": mode " + DumpModeName(h.mode) + ", period " +
         std::to_string(h.period_ms) + " ms, " + (h.enabled ? "enabled" : "disabled") + ", " +
         (h.has_callback ? "callback set" : "no callback") + "\n    opener pid " +
         std::to_string(h.opener_pid) + " uid " + std::to_string(h.opener_uid) + ", " +
         std::to_string(h.events_delivered) + " events delivered\n";
}

// Milliseconds of the steady clock as seconds: "1231.941 s".
std::string Seconds(int64_t ms) {
  char text[32];
  // The remainder is padded to three digits, so 5007 ms reads 5.007 s and not 5.7 s. Expects a
  // value of zero or more, as a negative remainder would carry its own minus sign.
  std::snprintf(text, sizeof(text), "%lld.%03lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// Times on the daemon's steady clock, the one its ages are measured on; the
// library's own stamp (its unit differs by sensor) is in the JSON form.
std::string TextSample(const std::optional<DumpSample>& sample) {
  if (!sample) return "    no sample yet\n";
  return std::string("    latest sample ") + (sample->valid ? "valid" : "invalid") + ", read at " +
         Seconds(sample->read_at_ms) + ", " + std::to_string(sample->age_ms) + " ms ago\n";
}

// One line per handle: up to the client limit and the display's own.
std::string TextPeriods(const std::map<int32_t, int32_t>& periods, int32_t internal_handle) {
  if (periods.empty()) return "    no periods asked\n";
  std::string text;
  for (const auto& [handle, period] : periods) {
    text += "    handle " + DumpHandleText(handle) +
            (handle == internal_handle ? " (display)" : "") + " asks " + std::to_string(period) +
            " ms\n";
  }
  return text;
}

// Follows the cases of JsonMode: no sensor ends the line at once, and a busy work loop leaves out
// the enable count, the periods and the sampling thread.
std::string TextMode(const DumpMode& m, int32_t internal_handle) {
  std::string text = std::string("  ") + DumpModeName(m.mode) + ": ";
  if (!m.has_sensor) return text + "no sensor\n";
  if (m.work_loop_busy) {
    return text + "busy, its work loop is switching the sensor; active period " +
           std::to_string(m.active_period_ms) + " ms\n" + TextSample(m.latest);
  }
  return text + "enable count " + std::to_string(m.enable_count) + ", active period " +
         std::to_string(m.active_period_ms) + " ms, sampling thread " +
         (m.sampling ? "running" : "stopped") + "\n" +
         TextPeriods(m.handle_periods, internal_handle) + TextSample(m.latest);
}

// By name, in three lines as veskctl range-config groups them: the first
// four values, the switches, the last four.
std::string TextRangeConfig(const std::optional<std::vector<int32_t>>& config) {
  namespace rc = veskservice::range_config;
  if (!config) return "  last range configuration: none\n";
  std::string text = "  last range configuration:";
  for (size_t i = 0; i < config->size(); ++i) {
    const bool group_starts =
        i == 0 || i == rc::kFirstSwitch || i == rc::kFirstSwitch + rc::kSwitches;
    // Three spaces here and the one that precedes each field indent a group's line by four.
    text += group_starts ? "\n   " : "";
    const int32_t value = (*config)[i];
    // Only 1 reads as on; another value in a switch's place reads as off. The JSON form keeps the
    // raw numbers.
    text += std::string(" ") + rc::FieldName(i) + "=" +
            (rc::IsSwitch(i) ? (value == 1 ? "on" : "off") : std::to_string(value));
  }
  return text + "\n";
}

std::string TextService(const DumpState& s) {
  std::string text = "\nSERVICE\n";
  text += std::string("  low power: ") + (s.low_power ? "on" : "off") + "\n";
  text += std::string("  display: ") + (s.display_on ? "on" : "off") + " (internal handle " +
          DumpHandleText(s.internal_handle) + ")\n";
  text += "  torch: ";
  // The second number is the low byte of the state: 300 gives 44, and -1 gives 255. It is worked
  // out again here and in DumpJson, so both masks must change together.
  text += s.torch_state ? "state " + std::to_string(*s.torch_state) + " (the sensor got " +
                              std::to_string(*s.torch_state & 0xff) + ")\n"
                        : std::string("never set\n");
  return text + TextRangeConfig(s.range_config);
}

std::string TextProperties(const char* title, const std::vector<DumpProperty>& properties) {
  std::string text = std::string("\n") + title + "\n";
  for (const DumpProperty& p : properties) {
    text += "  " + p.name + " = " + Bool(p.value) + "\n";
  }
  return text;
}

}  // namespace

const char* DumpModeName(int32_t mode) {
  // The check comes before the cast, so a number that is no mode gives a printable word and never
  // reaches SensorModeName.
  return veskservice::IsSensorMode(mode)
             ? veskservice::SensorModeName(static_cast<veskservice::SensorMode>(mode))
             : "invalid";
}

std::string DumpHandleText(int32_t handle) {
  return std::to_string(handle) + " (" + Hex(handle) + ")";
}

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      // Skips only the bad byte, not the length it announced, so a good character after it
      // survives: e2 followed by A gives one replacement character and then A.
      ++i;
    } else if (length == 1) {
      AppendEscaped(text[i++], &out);
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out + "\"";
}

DumpRequest ParseDumpArgs(const char* const* args, uint32_t count) {
  DumpRequest request;
  for (uint32_t i = 0; i < count; ++i) {
    // Building a std::string from a null pointer is undefined, so a null entry is turned into one
    // that matches no option.
    const std::string arg = args[i] != nullptr ? args[i] : "";
    // The tests are independent: both flags can be set by one call, in either order, and repeats
    // change nothing.
    if (arg == "--json") request.json = true;
    if (arg == "-h" || arg == "--help") request.help = true;
  }
  return request;
}

std::string DumpUsage() {
  return "usage: dumpsys veskservice [--json] [-h]\n"
         "  (none)   the state as text, in sections\n"
         "  --json   the same as one JSON object on one line\n"
         "  -h       this help\n"
         "Other arguments are ignored.\n";
}

std::string DumpText(const DumpState& s) {
  // A busy snapshot gives its reason alone, so empty tables are not mistaken for an idle service.
  if (!s.busy.empty()) return "veskservice: busy: " + s.busy + "; try again\n";
  std::string text = "veskservice\n\nCLIENTS: " + std::to_string(s.handles.size()) + " of " +
                     std::to_string(s.client_limit) + " handles open\n";
  for (const DumpHandle& handle : s.handles) text += TextHandle(handle);
  text += TextService(s);
  text += "\nMODES (times in s of the daemon's steady clock)\n";
  for (const DumpMode& mode : s.modes) text += TextMode(mode, s.internal_handle);
  text += TextProperties("PROPERTIES (as read at start)", s.properties);
  return text;
}

std::string DumpJson(const DumpState& s) {
  JsonObject object;
  // The busy key is present in both outcomes, so a reader can test it before relying on the rest.
  object.Add("service", JsonQuote("veskservice")).Add("busy", Bool(!s.busy.empty()));
  if (!s.busy.empty()) return object.Add("reason", JsonQuote(s.busy)).Close() + "\n";
  std::vector<std::string> handles;
  for (const DumpHandle& handle : s.handles) handles.push_back(JsonHandle(handle));
  // Modes form an object keyed by name, not an array, so each mode in the snapshot needs a name of
  // its own.
  JsonObject modes;
  for (const DumpMode& mode : s.modes)
    modes.Add(DumpModeName(mode.mode), JsonMode(mode, s.internal_handle));
  const std::string torch = s.torch_state
                                ? JsonObject()
                                      .Add("state", std::to_string(*s.torch_state))
                                      .Add("applied", std::to_string(*s.torch_state & 0xff))
                                      .Close()
                                : "null";
  object.Add("client_limit", std::to_string(s.client_limit))
      .Add("handles", JsonArray(handles))
      .Add("low_power", Bool(s.low_power))
      .Add("display_on", Bool(s.display_on))
      .Add("display_handle", std::to_string(s.internal_handle))
      .Add("display_handle_hex", JsonQuote(Hex(s.internal_handle)))
      .Add("torch", torch)
      .Add("range_config", s.range_config ? JsonInts(*s.range_config) : "null")
      .Add("modes", modes.Close())
      .Add("properties", JsonProperties(s.properties));
  // The newline ends the record and is the only raw one: those inside strings have been escaped by
  // JsonQuote.
  return object.Close() + "\n";
}

}  // namespace android::vesk::binder
