// TrySlurpInfo: the package's entries of the APEX info list.
#define LOG_TAG "apex_update_listener"

#include <android-base/unique_fd.h>
#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "apex_update_listener.h"

namespace android::apex {
namespace {

// A real list is tens of kilobytes. The bounds keep a damaged or hostile file
// from costing the listener more than a moment and some tens of megabytes
// (the parsed document takes up to about 30 times the text).
constexpr size_t kMaxListBytes = 1 << 20;
// The parser checks each attribute against every earlier one of its tag, so
// its time grows with the square of a tag's attributes; a real entry has ten.
constexpr size_t kMaxAttributesPerTag = 64;

// Tie in ordering priority: flags first, module name last.
auto OrderKey(const ApexUpdateListener::Info& info) {
  return std::tie(info.is_active, info.is_factory, info.version_code, info.version_name,
                  info.module_path, info.preinstalled_module_path, info.module_name);
}

std::nullopt_t ParseFailed(tinyxml2::XMLError error) {
  ALOGE("XML parsing failed: %d", static_cast<int>(error));
  return std::nullopt;
}

std::nullopt_t TooLarge(const std::string& file) {
  ALOGE("Refusing %s: larger than %zu bytes", file.c_str(), kMaxListBytes);
  return std::nullopt;
}

// Reads all of `fd`, growing the buffer from `expected` bytes; refuses more
// than kMaxListBytes, since the file may grow after its size was taken.
std::optional<std::string> ReadAll(int fd, size_t expected, const std::string& file) {
  std::string text(std::min(expected, kMaxListBytes) + 1, '\0');  // one more shows growth
  size_t length = 0;
  while (true) {
    if (length == text.size()) {
      if (length > kMaxListBytes) return TooLarge(file);
      text.resize(std::min(2 * length, kMaxListBytes + 1));
    }
    ssize_t count = TEMP_FAILURE_RETRY(read(fd, text.data() + length, text.size() - length));
    if (count < 0) return ParseFailed(tinyxml2::XML_ERROR_FILE_READ_ERROR);
    if (count == 0) break;
    length += static_cast<size_t>(count);
  }
  text.resize(length);
  return text;
}

// The list's bytes, or no value after logging why. Opened without blocking,
// so that a FIFO or a device at the path is refused instead of waited on; the
// error codes are the ones the parser gives for a file it cannot open or read.
std::optional<std::string> ReadInfoList(const std::string& file) {
  android::base::unique_fd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return ParseFailed(tinyxml2::XML_ERROR_FILE_NOT_FOUND);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return ParseFailed(tinyxml2::XML_ERROR_FILE_READ_ERROR);
  if (!S_ISREG(status.st_mode)) {
    ALOGE("Refusing %s: not a regular file", file.c_str());
    return std::nullopt;
  }
  if (static_cast<uint64_t>(status.st_size) > kMaxListBytes) return TooLarge(file);
  return ReadAll(fd.get(), static_cast<size_t>(status.st_size), file);
}

struct Markup {
  std::string_view open;
  std::string_view close;
};
// What the parser reads as text up to its end marker, in the order it tries
// them; any other '<' starts a tag, opening or closing, with attributes.
constexpr Markup kOpaqueMarkup[] = {
    {"<?", "?>"}, {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<!", ">"}};

// Number of '=' outside quoted values in the tag starting at `*at`, which is
// left after its '>'. Each attribute the parser reads has exactly one.
size_t CountTagAttributes(std::string_view text, size_t* at) {
  size_t count = 0;
  char quote = '\0';
  size_t i = *at + 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != '\0') {
      if (c == quote) quote = '\0';
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=') {
      ++count;
    } else if (c == '>') {
      break;
    }
  }
  *at = i;
  return count;
}

// The most attributes any one tag of `text` can give the parser, in one pass
// that splits the text into markup the way the parser does.
size_t MostAttributesInOneTag(std::string_view text) {
  size_t most = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
    const std::string_view rest = text.substr(at);
    const Markup* opaque =
        std::find_if(std::begin(kOpaqueMarkup), std::end(kOpaqueMarkup),
                     [&](const Markup& m) { return rest.substr(0, m.open.size()) == m.open; });
    if (opaque == std::end(kOpaqueMarkup)) {
      most = std::max(most, CountTagAttributes(text, &at));
      continue;
    }
    at = text.find(opaque->close, at + opaque->open.size());
    if (at == std::string_view::npos) break;
    at += opaque->close.size();
  }
  return most;
}

ApexUpdateListener::Info ReadInfo(const tinyxml2::XMLElement& element, const std::string& package) {
  ApexUpdateListener::Info info;
  info.module_name = package;
  if (const char* value = element.Attribute("modulePath")) info.module_path = value;
  if (const char* value = element.Attribute("preinstalledModulePath")) {
    info.preinstalled_module_path = value;
  }
  if (const char* value = element.Attribute("versionCode")) {
    // strtoll: the strtol rules, clamped to 64 bits on every platform.
    info.version_code = strtoll(value, nullptr, 10);
  }
  if (const char* value = element.Attribute("versionName")) info.version_name = value;
  info.is_active = element.Attribute("isActive", "true") != nullptr;
  info.is_factory = element.Attribute("isFactory", "true") != nullptr;
  return info;
}

}  // namespace

bool ApexUpdateListener::Info::operator<(const Info& other) const {
  return OrderKey(*this) < OrderKey(other);
}

std::optional<ApexUpdateListener::Infos> ApexUpdateListener::TrySlurpInfo(
    const std::string& package, const std::string& file) {
  return SlurpInfo(package, file).infos;
}

ApexUpdateListener::Slurp ApexUpdateListener::SlurpInfo(const std::string& package,
                                                        const std::string& file) {
  std::optional<std::string> text = ReadInfoList(file);
  if (!text.has_value()) return {};
  if (MostAttributesInOneTag(*text) > kMaxAttributesPerTag) {
    ALOGE("Refusing %s: a tag with more than %zu attributes", file.c_str(), kMaxAttributesPerTag);
    return {};
  }
  tinyxml2::XMLDocument document;
  tinyxml2::XMLError error = document.Parse(text->data(), text->size());
  if (error != tinyxml2::XML_SUCCESS) return {ParseFailed(error)};
  // A file cut short after its XML declaration parses, but holds no list yet.
  const tinyxml2::XMLElement* list = document.FirstChildElement("apex-info-list");
  if (list == nullptr) {
    ALOGE("XML did not contain apex-info-list");
    return {};
  }
  Infos infos;
  for (const tinyxml2::XMLElement* element = list->FirstChildElement("apex-info");
       element != nullptr; element = element->NextSiblingElement("apex-info")) {
    if (element->Attribute("moduleName", package.c_str()) == nullptr) continue;
    infos.insert(ReadInfo(*element, package));
  }
  if (infos.empty()) {
    ALOGE("XML did not contain any apex-info about %s", package.c_str());
    return {std::nullopt, /*lacks_package=*/true};
  }
  return {std::move(infos)};
}

}  // namespace android::apex
