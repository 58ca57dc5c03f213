#include <cutils/properties.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <optional>
#include <string>

#include "host_facts.h"

namespace {

// Names the property file; tests set it through cutils_test_support.
constexpr char kPropertyFileEnv[] = "VESK_PROPERTY_FILE";

std::string Trim(const std::string& text) {
  const char* kBlanks = " \t\r\n";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::optional<std::string> ReadProperty(const char* key) {
  if (key == nullptr) return std::nullopt;
  if (std::optional<std::string> fact = vesk::host::HostFact(key)) return fact;
  const char* path = getenv(kPropertyFileEnv);
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream file(path);
  std::optional<std::string> value;
  std::string line;
  while (std::getline(file, line)) {
    std::string entry = Trim(line);
    if (entry.empty() || entry[0] == '#') continue;
    size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    if (Trim(entry.substr(0, equals)) == key) value = Trim(entry.substr(equals + 1));
  }
  return value;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  std::optional<std::string> found = ReadProperty(key);
  std::string result = found ? *found : (default_value != nullptr ? default_value : "");
  if (result.size() >= PROPERTY_VALUE_MAX) result.resize(PROPERTY_VALUE_MAX - 1);
  memcpy(value, result.c_str(), result.size() + 1);
  return static_cast<int>(result.size());
}

extern "C" int8_t property_get_bool(const char* key, int8_t default_value) {
  std::optional<std::string> value = ReadProperty(key);
  if (!value) return default_value;
  for (const char* yes : {"1", "y", "yes", "on", "true"}) {
    if (*value == yes) return 1;
  }
  for (const char* no : {"0", "n", "no", "off", "false"}) {
    if (*value == no) return 0;
  }
  return default_value;
}
