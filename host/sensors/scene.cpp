#include <sim_sensors/control.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk::host::sim {
namespace {

// Removing '\r' as well lets files with CRLF line ends parse. Text of nothing but blanks gives an
// empty string.
std::string Trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

bool ParseFloat(const std::string& text, float* out) {
  errno = 0;
  char* end = nullptr;
  float value = std::strtof(text.c_str(), &end);
  // Conversion must consume the whole text, so "40lux" is refused. Empty text needs its own test:
  // nothing is converted, yet *end is already the terminator. errno catches values out of range.
  if (text.empty() || *end != '\0' || errno != 0 || value < 0) return false;
  *out = value;
  return true;
}

// `max` is itself allowed. On failure *out is not written, so callers may leave their variable
// unset until this returns true.
bool ParseUnsigned(const std::string& text, long max, long* out) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > max) return false;
  *out = value;
  return true;
}

// What one file sets beyond the scene's own fields: whether the zone count
// and the distances were given, so that the two can be held to agree.
struct Given {
  int zone_count_line = 0;
  int distances_line = 0;
  int distances = 0;
  std::string trace_error;  // why a trace= line was refused
};

bool ParseZoneCount(const std::string& text, Scene* scene, Given*) {
  long number;
  if (!ParseUnsigned(text, hux::kMaxZones, &number)) return false;
  scene->zone_count = static_cast<int>(number);
  return true;
}

// Unused zones repeat the last distance, so a later zone count never reads
// an unset one.
bool ParseDistances(const std::string& text, Scene* scene, Given* given) {
  uint32_t parsed[hux::kMaxZones];
  std::istringstream in(text);
  std::string item;
  int n = 0;
  while (std::getline(in, item, ',')) {
    long value;
    // The count is tested before the store, so a fifth distance is refused rather than written
    // past the array. An empty item, as in "900,,950", fails in ParseUnsigned.
    if (n == hux::kMaxZones || !ParseUnsigned(Trim(item), 0xFFFFFFFFL, &value)) return false;
    parsed[n++] = static_cast<uint32_t>(value);
  }
  if (n == 0) return false;
  // Reached only once the whole list has parsed. "900,950" fills the four zones with 900, 950,
  // 950, 950.
  for (int i = 0; i < hux::kMaxZones; ++i) scene->distance_mm[i] = parsed[i < n ? i : n - 1];
  given->distances = n;
  return true;
}

bool ParseMs(const std::string& text, std::chrono::milliseconds* out) {
  long value;
  if (!ParseUnsigned(text, 60000, &value)) return false;
  *out = std::chrono::milliseconds(value);
  return true;
}

bool ParseInitResult(const std::string& text, Scene* scene, Given*) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < -4095 || value > 4095) return false;
  scene->range_init_result = static_cast<int>(value);
  return true;
}

constexpr const char* kSensorNames[] = {"als", "flicker", "range"};

bool ParseCreateFails(const std::string& text, Scene* scene, Given*) {
  bool fails[3] = {};
  if (text != "none") {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
      const auto* name = std::find(std::begin(kSensorNames), std::end(kSensorNames), Trim(item));
      if (name == std::end(kSensorNames)) return false;
      fails[name - std::begin(kSensorNames)] = true;
    }
    if (text.empty()) return false;
  }
  std::copy(std::begin(fails), std::end(fails), scene->create_fails);
  return true;
}

bool ParseDisplay(const std::string& text, Scene* scene, Given*) {
  if (text == "none") scene->display = DisplayPanel::kNone;
  else if (text == "off") scene->display = DisplayPanel::kOff;
  else if (text == "on") scene->display = DisplayPanel::kOn;
  else return false;
  return true;
}

// The trace is read and parsed with the scene, so that a bad one is refused
// as a bad scene line is.
bool ParseTracePath(const std::string& text, Scene* scene, Given* given) {
  std::ifstream file(text);
  if (text.empty() || !file) {
    given->trace_error = "cannot be read";
    return false;
  }
  std::stringstream content;
  content << file.rdbuf();
  auto trace = std::make_shared<Trace>();
  if (!ParseTrace(content.str(), trace.get(), &given->trace_error)) return false;
  scene->trace = std::move(trace);
  scene->trace_path = text;
  return true;
}

struct Key {
  const char* name;
  const char* takes;  // for the error line
  bool (*parse)(const std::string& value, Scene* scene, Given* given);
};

const Key kKeys[] = {
    {"lux", "a number of 0 or more",
     [](const std::string& v, Scene* s, Given*) { return ParseFloat(v, &s->lux); }},
    {"flicker_hz", "a number of 0 or more (0: no flicker)",
     [](const std::string& v, Scene* s, Given*) { return ParseFloat(v, &s->flicker_hz); }},
    {"zone_count", "a whole number from 0 to 4", ParseZoneCount},
    {"distance_mm", "1 to 4 whole numbers of millimetres, separated by commas", ParseDistances},
    {"als_read_ms", "a whole number of milliseconds from 0 to 60000",
     [](const std::string& v, Scene* s, Given*) { return ParseMs(v, &s->als_read); }},
    {"flicker_read_ms", "a whole number of milliseconds from 0 to 60000",
     [](const std::string& v, Scene* s, Given*) { return ParseMs(v, &s->flicker_read); }},
    {"flicker_raw_read_ms", "a whole number of milliseconds from 0 to 60000",
     [](const std::string& v, Scene* s, Given*) { return ParseMs(v, &s->flicker_raw_read); }},
    {"range_read_ms", "a whole number of milliseconds from 0 to 60000",
     [](const std::string& v, Scene* s, Given*) { return ParseMs(v, &s->range_read); }},
    {"create_fails", "\"none\" or sensors among als, flicker and range, separated by commas",
     ParseCreateFails},
    {"range_init_result", "a whole number from -4095 to 4095", ParseInitResult},
    {"trace", "the path of a readable .jsonl trace", ParseTracePath},
    {"display", "none, off or on", ParseDisplay},
};

std::string ValidKeys() {
  std::string keys;
  for (const Key& key : kKeys) keys += std::string(keys.empty() ? "" : ", ") + key.name;
  return "valid keys: " + keys;
}

const Key* FindKey(const std::string& name) {
  for (const Key& key : kKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// One line of the file; false with what is wrong (the line number is added
// by the caller).
bool ApplyLine(const std::string& line, int number, Scene* scene, Given* given,
               std::string* error) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) {
    *error = "'" + line + "' is not key=value; " + ValidKeys();
    return false;
  }
  const std::string name = Trim(line.substr(0, eq));
  const Key* key = FindKey(name);
  if (key == nullptr) {
    *error = "unknown key '" + name + "'; " + ValidKeys();
    return false;
  }
  const std::string value = Trim(line.substr(eq + 1));
  if (!key->parse(value, scene, given)) {
    *error = "'" + name + "' takes " + key->takes + ", not '" + value + "'";
    if (!given->trace_error.empty()) *error += " (" + given->trace_error + ")";
    return false;
  }
  if (key->parse == ParseZoneCount) given->zone_count_line = number;
  if (key->parse == ParseDistances) given->distances_line = number;
  return true;
}

// Distances alone give the zone count; a zone count alone keeps the default
// distances; both must agree, or one distance would silently stand for two.
bool CheckZones(const Given& given, Scene* scene, std::string* error) {
  // With distances "900,950" and no zone_count, two zones result. With zone_count=4 as well, the
  // check fails and names the later of the two lines. The line number is added here because no
  // single input line is being parsed any more.
  if (given.distances_line == 0) return true;
  if (given.zone_count_line == 0) {
    scene->zone_count = given.distances;
    return true;
  }
  if (scene->zone_count == given.distances) return true;
  *error = "line " + std::to_string(std::max(given.zone_count_line, given.distances_line)) +
           ": 'zone_count' is " + std::to_string(scene->zone_count) + " but 'distance_mm' gives " +
           std::to_string(given.distances) + "; give one distance per zone";
  return false;
}

std::string Number(float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  return text;
}

std::string CreateFailsText(const Scene& scene) {
  std::string text;
  for (int i = 0; i < 3; ++i) {
    if (scene.create_fails[i]) text += std::string(text.empty() ? "" : ",") + kSensorNames[i];
  }
  return text.empty() ? "none" : text;
}

const char* DisplayText(DisplayPanel display) {
  switch (display) {
    case DisplayPanel::kOff:
      return "off";
    case DisplayPanel::kOn:
      return "on";
    default:
      return "none";
  }
}

}  // namespace

std::string SceneText(const Scene& scene) {
  std::string text = "lux=" + Number(scene.lux) + "\nflicker_hz=" + Number(scene.flicker_hz) +
                     "\nzone_count=" + std::to_string(scene.zone_count) + "\n";
  if (scene.zone_count > 0) {
    text += "distance_mm=";
    for (int i = 0; i < scene.zone_count; ++i) {
      text += (i == 0 ? "" : ",") + std::to_string(scene.distance_mm[i]);
    }
    text += "\n";
  }
  text += "als_read_ms=" + std::to_string(scene.als_read.count()) +
          "\nflicker_read_ms=" + std::to_string(scene.flicker_read.count()) +
          "\nflicker_raw_read_ms=" + std::to_string(scene.flicker_raw_read.count()) +
          "\nrange_read_ms=" + std::to_string(scene.range_read.count()) +
          "\ncreate_fails=" + CreateFailsText(scene) +
          "\nrange_init_result=" + std::to_string(scene.range_init_result) +
          "\ndisplay=" + DisplayText(scene.display) + "\n";
  if (!scene.trace_path.empty()) text += "trace=" + scene.trace_path + "\n";
  return text;
}

bool ParseScene(const std::string& text, Scene* scene, std::string* error) {
  // Starting from the caller's values keeps every field whose key is absent.
  Scene parsed = *scene;
  Given given;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    // The line is already trimmed, so an indented '#' starts a comment too.
    if (line.empty() || line[0] == '#') continue;
    if (!ApplyLine(line, number, &parsed, &given, error)) {
      *error = "line " + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  // Has to wait for the last line, as the two zone keys may come in either order.
  if (!CheckZones(given, &parsed, error)) return false;
  *scene = parsed;
  return true;
}

}  // namespace vesk::host::sim
