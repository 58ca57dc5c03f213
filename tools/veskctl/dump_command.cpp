#include "dump_command.h"

#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"

namespace veskctl {
namespace {

using android::base::unique_fd;

constexpr timespec kWatchInterval = {1, 0};
// Cursor home, then clear: each dump replaces the one before.
constexpr char kRedraw[] = "\033[H\033[2J";

// The dump read back from a private in-memory file; `*text` holds what was
// written even when the dump reports a failure.
binder_status_t DumpToString(AIBinder* binder, std::vector<const char*>& argv, std::string* text) {
  unique_fd file(memfd_create("veskctl-dump", MFD_CLOEXEC));
  if (!file.ok()) return -errno;
  const binder_status_t status =
      AIBinder_dump(binder, file.get(), argv.data(), static_cast<uint32_t>(argv.size()));
  char buffer[4096];
  ssize_t got;
  for (off_t offset = 0; (got = pread(file.get(), buffer, sizeof(buffer), offset)) > 0;
       offset += got) {
    text->append(buffer, static_cast<size_t>(got));
  }
  return got < 0 ? -errno : status;
}

int DumpFailed(binder_status_t status) {
  return Fail("the dump failed: " + ndk::ScopedAStatus::fromStatus(status).getDescription());
}

int DumpOnce(AIBinder* binder, std::vector<const char*>& argv) {
  std::string text;
  const binder_status_t status = DumpToString(binder, argv, &text);
  if (!Print(text)) return kExitFailed;
  return status == STATUS_OK ? kExitOk : DumpFailed(status);
}

// Until SIGINT or SIGTERM, which `stop` holds blocked.
int Watch(AIBinder* binder, std::vector<const char*>& argv, bool json, const sigset_t& stop) {
  // A redraw only where someone looks at a terminal; a pipe gets every dump.
  const bool redraw = !json && isatty(STDOUT_FILENO) == 1;
  for (;;) {
    std::string text;
    const binder_status_t status = DumpToString(binder, argv, &text);
    if (status != STATUS_OK) return DumpFailed(status);
    if (!Print((redraw ? kRedraw : "") + text)) return kExitFailed;
    int signal = -1;
    while ((signal = sigtimedwait(&stop, nullptr, &kWatchInterval)) < 0 && errno == EINTR) {
    }
    if (signal >= 0) return kExitOk;
  }
}

}  // namespace

int Dump(const Arguments& args) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Before any binder thread starts, so that every thread leaves them to Watch.
  if (args.watch) pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::shared_ptr<aidl::android::vesk::IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  ndk::SpAIBinder binder = service->asBinder();
  std::vector<const char*> argv;
  if (args.json) argv.push_back("--json");
  for (const std::string& arg : args.dump_args) argv.push_back(arg.c_str());
  if (args.watch) return Watch(binder.get(), argv, args.json, stop);
  return DumpOnce(binder.get(), argv);
}

}  // namespace veskctl
