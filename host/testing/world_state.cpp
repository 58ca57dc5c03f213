// DaemonState: the daemon's dump in its JSON form, as `veskctl dump --json`
// reads it, through the binder dump transaction of "veskservice".
#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <sys/mman.h>
#include <unistd.h>
#include <veskservice/testing/world.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace veskservice::testing {
namespace {

constexpr char kServiceName[] = "veskservice";
// The daemon answers "busy" while its lock is held elsewhere; asked again
// this often, this many times.
constexpr std::chrono::milliseconds kBusyRetry{100};
constexpr int kBusyTries = 30;

// The dump's text, or false (and `*error`).
bool DumpJson(AIBinder* binder, std::string* text, std::string* error) {
  android::base::unique_fd file(memfd_create("veskservice-testing-dump", MFD_CLOEXEC));
  if (!file.ok()) {
    *error = std::string("memfd_create: ") + std::strerror(errno);
    return false;
  }
  const char* args[] = {"--json"};
  const binder_status_t status = AIBinder_dump(binder, file.get(), args, 1);
  if (status != STATUS_OK) {
    *error = "the daemon's dump failed: status " + std::to_string(status);
    return false;
  }
  text->clear();
  char buffer[4096];
  ssize_t got;
  for (off_t offset = 0; (got = pread(file.get(), buffer, sizeof(buffer), offset)) > 0;
       offset += got) {
    text->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> DaemonState(std::string* error) {
  ndk::SpAIBinder binder(AServiceManager_checkService(kServiceName));
  if (binder.get() == nullptr) {
    *error = "no running daemon: \"veskservice\" is not registered";
    return std::nullopt;
  }
  for (int tries = 1;; ++tries) {
    std::string text;
    if (!DumpJson(binder.get(), &text, error)) return std::nullopt;
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object()) {
      *error = "the daemon's dump is not a JSON object: " + text;
      return std::nullopt;
    }
    if (state.value("busy", false) != true) return state;
    if (tries == kBusyTries) {
      *error = "the daemon stayed busy: " + state.value("reason", std::string());
      return std::nullopt;
    }
    std::this_thread::sleep_for(kBusyRetry);
  }
}

}  // namespace veskservice::testing
