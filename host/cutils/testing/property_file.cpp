/*
 * Writes the given properties to a fresh temporary file and points the environment variable at it,
 * then on destruction puts the variable back and deletes the file.
 */
#include <cutils/property_file.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace vesk::host {
namespace {

std::string Render(std::initializer_list<ScopedPropertyFile::Property> properties) {
  std::string text;
  for (const auto& [name, value] : properties) text += name + "=" + value + "\n";
  return text;
}

}  // namespace

ScopedPropertyFile::ScopedPropertyFile(std::initializer_list<Property> properties)
    : ScopedPropertyFile(Text{Render(properties)}) {}

ScopedPropertyFile::ScopedPropertyFile(const Text& text) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-properties-XXXXXX";
  // mkstemp fills in the X's in place, so the pattern holds the real path afterwards.
  int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  path_ = pattern;
  // The temporary stream is flushed and closed at the semicolon, before the variable names the
  // file.
  std::ofstream(path_) << text.contents;
  if (const char* previous = getenv(kPropertyFileEnv)) {
    had_previous_ = true;
    previous_ = previous;
  }
  setenv(kPropertyFileEnv, path_.c_str(), 1);
}

ScopedPropertyFile::~ScopedPropertyFile() {
  // A variable that was unset must be unset again, not left empty.
  if (had_previous_) {
    setenv(kPropertyFileEnv, previous_.c_str(), 1);
  } else {
    unsetenv(kPropertyFileEnv);
  }
  unlink(path_.c_str());
}

}  // namespace vesk::host
