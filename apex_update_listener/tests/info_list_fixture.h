// Test support: a private temp directory and readable Info comparisons.
//
//   TempDir dir;
//   std::string path = dir.Path("apex-info-list.xml");
//   WriteFile(path, "<apex-info-list/>");
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "apex_update_listener.h"

namespace android::apex {

// Field-wise equality, for expectations only: the listener itself uses the
// ordering's equivalence.
inline bool operator==(const ApexUpdateListener::Info& a, const ApexUpdateListener::Info& b) {
  return !(a < b) && !(b < a);
}

inline void PrintTo(const ApexUpdateListener::Info& info, std::ostream* os) {
  *os << "{" << info.module_name << " path=" << info.module_path
      << " pre=" << info.preinstalled_module_path << " code=" << info.version_code
      << " name=" << info.version_name << " factory=" << info.is_factory
      << " active=" << info.is_active << "}";
}

}  // namespace android::apex

namespace apex_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "apex_listener_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates or truncates `path` and writes `content`.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  EXPECT_TRUE(file.good()) << "writing " << path;
}

}  // namespace apex_test
