// Test-facing: set host system properties for the length of a scope.
//
//   vesk::host::ScopedPropertyFile props({{"persist.vendor.camera.vesk_supported", "true"}});
//   // property_get_bool(...) now reads that file; the variable and file are
//   // restored and removed when `props` goes out of scope.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace vesk::host {

// The variable host libcutils reads the property file path from.
inline constexpr char kPropertyFileEnv[] = "VESK_PROPERTY_FILE";

class ScopedPropertyFile {
 public:
  using Property = std::pair<std::string, std::string>;

  explicit ScopedPropertyFile(std::initializer_list<Property> properties);
  // File contents written verbatim, for tests of the file's syntax.
  struct Text {
    std::string contents;
  };
  explicit ScopedPropertyFile(const Text& text);
  ~ScopedPropertyFile();
  ScopedPropertyFile(const ScopedPropertyFile&) = delete;
  ScopedPropertyFile& operator=(const ScopedPropertyFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace vesk::host
