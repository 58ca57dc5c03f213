#include <sim_sensors/control.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace vesk::host::sim {
namespace {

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
  if (text.empty() || *end != '\0' || errno != 0 || value < 0) return false;
  *out = value;
  return true;
}

bool ParseUnsigned(const std::string& text, long max, long* out) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > max) return false;
  *out = value;
  return true;
}

bool ParseDistances(const std::string& text, uint32_t (&out)[hux::kMaxZones]) {
  uint32_t parsed[hux::kMaxZones];
  std::istringstream in(text);
  std::string item;
  int n = 0;
  while (std::getline(in, item, ',')) {
    long value;
    if (n == hux::kMaxZones || !ParseUnsigned(Trim(item), 0xFFFFFFFFL, &value)) return false;
    parsed[n++] = static_cast<uint32_t>(value);
  }
  if (n == 0) return false;
  for (int i = 0; i < hux::kMaxZones; ++i) out[i] = parsed[i < n ? i : n - 1];
  return true;
}

bool ParseMs(const std::string& text, std::chrono::milliseconds* out) {
  long value;
  if (!ParseUnsigned(text, 60000, &value)) return false;
  *out = std::chrono::milliseconds(value);
  return true;
}

bool ApplyKey(const std::string& key, const std::string& value, Scene* scene) {
  long number;
  if (key == "lux") return ParseFloat(value, &scene->lux);
  if (key == "flicker_hz") return ParseFloat(value, &scene->flicker_hz);
  if (key == "zone_count") {
    if (!ParseUnsigned(value, hux::kMaxZones, &number)) return false;
    scene->zone_count = static_cast<int>(number);
    return true;
  }
  if (key == "distance_mm") return ParseDistances(value, scene->distance_mm);
  if (key == "als_read_ms") return ParseMs(value, &scene->als_read);
  if (key == "flicker_read_ms") return ParseMs(value, &scene->flicker_read);
  if (key == "flicker_raw_read_ms") return ParseMs(value, &scene->flicker_raw_read);
  if (key == "range_read_ms") return ParseMs(value, &scene->range_read);
  return false;
}

}  // namespace

bool ParseScene(const std::string& text, Scene* scene, std::string* error) {
  Scene parsed = *scene;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? line : Trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    if (eq == std::string::npos || !ApplyKey(key, value, &parsed)) {
      *error = "line " + std::to_string(number) + ": bad entry '" + line + "'";
      return false;
    }
  }
  *scene = parsed;
  return true;
}

}  // namespace vesk::host::sim
