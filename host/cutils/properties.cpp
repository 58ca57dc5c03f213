#include <cutils/properties.h>
#include <errno.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace {

// Names the property file; tests set it through cutils_test_support.
constexpr char kPropertyFileEnv[] = "VESK_PROPERTY_FILE";
constexpr char kTag[] = "libcutils";

using Properties = std::vector<std::pair<std::string, std::string>>;

std::string Trim(const std::string& text) {
  const char* kBlanks = " \t\r\n";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The file's `name=value` lines in order; empty (and `error` set) when it
// cannot be read.
std::optional<Properties> ReadFile(const char* path, int* error) {
  std::ifstream file(path);
  if (!file) {
    *error = errno;
    return std::nullopt;
  }
  Properties properties;
  std::string line;
  while (std::getline(file, line)) {
    std::string entry = Trim(line);
    if (entry.empty() || entry[0] == '#') continue;
    size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    properties.emplace_back(Trim(entry.substr(0, equals)), Trim(entry.substr(equals + 1)));
  }
  return properties;
}

// Where the properties come from, in one line: the file and its values, or why
// every property has its default.
std::pair<int, std::string> SourceLine(const char* path, const std::optional<Properties>& read,
                                       int error) {
  if (path == nullptr || *path == '\0') {
    return {ANDROID_LOG_INFO, std::string("no property file ($") + kPropertyFileEnv +
                                  " is not set): every property has its default"};
  }
  if (!read) {
    return {ANDROID_LOG_WARN, std::string("property file ") + path + " ($" + kPropertyFileEnv +
                                  ") cannot be read: " + strerror(error) +
                                  "; every property has its default"};
  }
  std::string line = std::string("properties from ") + path + ":";
  for (const auto& [name, value] : *read) line += " " + name + "=" + value;
  if (read->empty()) line += " none";
  return {ANDROID_LOG_INFO, line};
}

// Logs where the properties come from when that differs from the last time,
// so a process that reads its properties at start says so in one line.
void NoteSource(const char* path, const std::optional<Properties>& read, int error) {
  static std::mutex mutex;
  static std::string last;
  const auto [priority, line] = SourceLine(path, read, error);
  std::lock_guard<std::mutex> lock(mutex);
  if (line == last) return;
  last = line;
  __android_log_write(priority, kTag, line.c_str());
}

std::optional<std::string> ReadProperty(const char* key) {
  if (key == nullptr) return std::nullopt;
  const char* path = getenv(kPropertyFileEnv);
  const bool named = path != nullptr && *path != '\0';
  int error = 0;
  const std::optional<Properties> read = named ? ReadFile(path, &error) : std::nullopt;
  NoteSource(path, read, error);
  std::optional<std::string> value;
  if (!read) return value;
  for (const auto& [name, found] : *read) {
    if (name == key) value = found;  // the last line for a name wins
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
