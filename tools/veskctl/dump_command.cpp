#include "dump_command.h"

#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "stop_signals.h"

namespace veskctl {
namespace {

using android::base::unique_fd;

constexpr int kWatchIntervalMs = 1000;
// Cursor home, then clear: each dump replaces the one before.
constexpr char kRedraw[] = "\033[H\033[2J";
// How the daemon's text dump begins when the service was too busy to look.
constexpr char kBusyText[] = "veskservice: busy";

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

std::string StatusText(binder_status_t status) {
  switch (status) {
    case STATUS_DEAD_OBJECT:
      return "the daemon went away";
    case STATUS_BAD_VALUE:
      return "the daemon refused its arguments";
    case STATUS_UNKNOWN_TRANSACTION:
      return "the service has no dump";
    default:
      break;
  }
  return "status " + std::to_string(status) +
         (status < 0 && status > -4096 ? std::string(" (") + strerror(-status) + ")"
                                       : std::string());
}

int DumpFailed(binder_status_t status) { return Fail("the dump failed: " + StatusText(status)); }

// The service answered that it was too busy to look.
bool IsBusy(const std::string& text, bool json) {
  if (!json) return text.rfind(kBusyText, 0) == 0;
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  return object.is_object() && object.value("busy", false) == true;
}

int DumpOnce(AIBinder* binder, std::vector<const char*>& argv, bool json) {
  std::string text;
  const binder_status_t status = DumpToString(binder, argv, &text);
  const Output output = Write(text);
  if (output != Output::kWritten) return ExitAfter(output);
  if (status != STATUS_OK) return DumpFailed(status);
  // The text says so on stdout; a script reading the JSON gets it on stderr.
  if (IsBusy(text, json)) return json ? Fail("the daemon was busy; try again") : kExitFailed;
  return kExitOk;
}

// The first line of each text redraw, so that a stuck screen shows as one.
std::string DrawnAt() {
  const time_t now = time(nullptr);
  struct tm local {};
  char clock[32] = "?";
  if (localtime_r(&now, &local) != nullptr) strftime(clock, sizeof(clock), "%F %T", &local);
  return std::string("veskctl dump --watch: drawn at ") + clock + ", again every " +
         std::to_string(kWatchIntervalMs / 1000) + " s until Ctrl-C\n\n";
}

// Until SIGINT or SIGTERM; a busy answer is shown and the next one awaited.
int Watch(AIBinder* binder, std::vector<const char*>& argv, bool json, StopSignals& stop) {
  // A redraw only where someone looks at a terminal; a pipe gets every dump.
  const bool redraw = !json && isatty(STDOUT_FILENO) == 1;
  for (;;) {
    std::string text;
    const binder_status_t status = DumpToString(binder, argv, &text);
    if (status != STATUS_OK) return DumpFailed(status);
    const Output output = Write(json ? text : (redraw ? kRedraw : "") + DrawnAt() + text);
    if (output != Output::kWritten) return ExitAfter(output);
    pollfd fds = {stop.fd(), POLLIN, 0};
    if (poll(&fds, 1, kWatchIntervalMs) > 0) {
      const int signal = stop.Take();
      if (signal != 0) return kExitSignalBase + signal;
    }
  }
}

// What the daemon's dump is asked: "--json" and "-h" only. Other words are
// not passed on (a daemon that refuses them would answer with its usage alone).
struct DumpCall {
  bool json = false;
  bool help = false;
  std::vector<const char*> argv;
};

DumpCall DumpCallOf(const Arguments& args) {
  DumpCall call;
  call.json = args.json;
  for (const std::string& arg : args.dump_args) {
    if (arg == "--json") {
      call.json = true;
    } else if (arg == "-h" || arg == "--help") {
      call.help = true;
    } else {
      std::fprintf(stderr, "veskctl: the dump takes -h and --json; '%s' is not passed on\n",
                   arg.c_str());
    }
  }
  if (call.json) call.argv.push_back("--json");
  if (call.help) call.argv.push_back("-h");
  return call;
}

}  // namespace

int Dump(const Arguments& args) {
  DumpCall call = DumpCallOf(args);
  // Before any binder thread starts, so that every thread leaves them to Watch.
  std::optional<StopSignals> stop;
  if (args.watch && !call.help) stop.emplace();
  if (stop && !stop->ok()) return Fail("cannot watch for Ctrl-C");
  std::shared_ptr<aidl::android::vesk::IVESKService> service =
      Connect(args.wait_seconds, stop ? stop->fd() : -1);
  if (service == nullptr) {
    const int signal = stop ? stop->Take() : 0;
    return signal != 0 ? kExitSignalBase + signal : kExitFailed;
  }
  ndk::SpAIBinder binder = service->asBinder();
  if (stop) return Watch(binder.get(), call.argv, call.json, *stop);
  return DumpOnce(binder.get(), call.argv, call.json && !call.help);
}

}  // namespace veskctl
