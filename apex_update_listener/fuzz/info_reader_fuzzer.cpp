// libFuzzer target: the input is the whole APEX info list, read through
// TrySlurpInfo as the listener reads it (open, bounds, pre-scan, parse, walk).
//
// Besides the sanitizers' checks, the reader's contract is checked: a set,
// never empty, of the package's entries only, and no ERROR line; or no value
// and exactly one ERROR line, its reason. And the reader's count of attributes
// per tag must see what the parser sees: a document that parses with a tag
// over the bound must have been refused for it.
#include <android-base/unique_fd.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "apex_update_listener.h"

namespace {

constexpr char kPackage[] = "com.example.camera";
constexpr size_t kMaxAttributesPerTag = 64;

// Each input is written here and read back through /proc/self/fd, a regular
// file in memory.
struct InputFile {
  android::base::unique_fd fd{memfd_create("apex-info-list.xml", MFD_CLOEXEC)};
  std::string path = "/proc/self/fd/" + std::to_string(fd.get());
};

struct Errors {
  size_t count = 0;
  std::string last;
};

Errors& Logged() {
  static Errors errors;
  return errors;
}

// The most attributes of any element under `node` (the parser limits depth).
size_t MostAttributes(const tinyxml2::XMLNode& node) {
  size_t most = 0;
  for (const tinyxml2::XMLElement* child = node.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    size_t count = 0;
    for (const tinyxml2::XMLAttribute* a = child->FirstAttribute(); a != nullptr; a = a->Next()) {
      ++count;
    }
    most = std::max({most, count, MostAttributes(*child)});
  }
  return most;
}

// True when the parser reads `data` into a document with a tag over the bound.
bool ParsesWithTooManyAttributes(const uint8_t* data, size_t size) {
  tinyxml2::XMLDocument document;
  return document.Parse(reinterpret_cast<const char*>(data), size) == tinyxml2::XML_SUCCESS &&
         MostAttributes(document) > kMaxAttributesPerTag;
}

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputFile* input = [] {
    // Counts ERROR lines instead of printing them: refusals are the common case.
    vesk::host::SetLogSink([](const vesk::host::LogRecord& record) {
      if (record.priority != ANDROID_LOG_ERROR) return;
      ++Logged().count;
      Logged().last = record.text;
    });
    return new InputFile;
  }();
  Check(input->fd.ok());
  Check(ftruncate(input->fd.get(), 0) == 0);
  Check(pwrite(input->fd.get(), data, size, 0) == static_cast<ssize_t>(size));
  Logged() = Errors();

  auto infos = android::apex::ApexUpdateListener::TrySlurpInfo(kPackage, input->path);

  // Parsed again only where the reader let it through: then it is cheap.
  const bool crowded =
      !infos.has_value() && Logged().last.find(": a tag with more than") != std::string::npos;
  if (!crowded) Check(!ParsesWithTooManyAttributes(data, size));
  if (!infos.has_value()) {
    Check(Logged().count == 1);
    return 0;
  }
  Check(Logged().count == 0 && !infos->empty());
  for (const auto& info : *infos) Check(info.module_name == kPackage);
  return 0;
}
