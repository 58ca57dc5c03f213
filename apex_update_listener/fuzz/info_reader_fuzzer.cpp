// libFuzzer target: the input is the whole APEX info list, read through
// TrySlurpInfo as the listener reads it (open, bounds, pre-scan, parse, walk).
//
// Besides the sanitizers' checks, the reader's contract is checked: a set,
// never empty, of the package's entries only, and no ERROR line; or no value
// and exactly one ERROR line, its reason.
#include <android-base/unique_fd.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "apex_update_listener.h"

namespace {

constexpr char kPackage[] = "com.example.camera";

// Each input is written here and read back through /proc/self/fd, a regular
// file in memory.
struct InputFile {
  android::base::unique_fd fd{memfd_create("apex-info-list.xml", MFD_CLOEXEC)};
  std::string path = "/proc/self/fd/" + std::to_string(fd.get());
};

size_t& Errors() {
  static size_t errors = 0;
  return errors;
}

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputFile* input = [] {
    // Counts ERROR lines instead of printing them: refusals are the common case.
    vesk::host::SetLogSink([](const vesk::host::LogRecord& record) {
      Errors() += record.priority == ANDROID_LOG_ERROR;
    });
    return new InputFile;
  }();
  Check(input->fd.ok());
  Check(ftruncate(input->fd.get(), 0) == 0);
  Check(pwrite(input->fd.get(), data, size, 0) == static_cast<ssize_t>(size));
  Errors() = 0;

  auto infos = android::apex::ApexUpdateListener::TrySlurpInfo(kPackage, input->path);

  if (!infos.has_value()) {
    Check(Errors() == 1);
    return 0;
  }
  Check(Errors() == 0 && !infos->empty());
  for (const auto& info : *infos) Check(info.module_name == kPackage);
  return 0;
}
