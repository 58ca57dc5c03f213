#include "commands.h"

#include <aidl/android/vesk/IVESKService.h>
#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vesk_binder/registry_check.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dump_command.h"
#include "fresh_readings.h"
#include "handle.h"
#include "output.h"
#include "reading_time.h"
#include "stream_command.h"

namespace veskctl {

using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using android::base::unique_fd;
using Clock = std::chrono::steady_clock;

constexpr char kServiceName[] = "veskservice";
constexpr auto kLookupInterval = std::chrono::milliseconds(100);

// Returning the status lets a caller write "return Fail(...)". It does not end the process, so it
// also serves for a bare message.
int Fail(const std::string& message) {
  std::fprintf(stderr, "veskctl: %s\n", message.c_str());
  return kExitFailed;
}

Output Write(const std::string& text) {
  errno = 0;
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return Output::kWritten;
  if (errno == EPIPE) return Output::kClosed;
  Fail(std::string("cannot write standard output: ") + std::strerror(errno));
  return Output::kFailed;
}

int ExitAfter(Output output) { return output == Output::kFailed ? kExitFailed : kExitOk; }

// The service once registered; null, with the reason on stderr, when the wait
// ends first or the registry directory cannot serve lookups (said at once:
// waiting cannot mend it); null, quietly, when `stop_fd` becomes readable. A
// directory that does not exist is waited for like the service, and said
// meanwhile: the daemon makes it when it registers, so on a machine's first
// run it is missing through the daemon's start-up pause.
std::shared_ptr<IVESKService> Connect(int wait_seconds, int stop_fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(wait_seconds);
  std::string problem;
  for (bool first = true; first || Clock::now() < deadline; first = false) {
    problem = vesk::binder::RegistryLookupProblem();
    const bool missing = !problem.empty() && vesk::binder::RegistryDirectoryMissing();
    if (!problem.empty() && (!missing || wait_seconds == 0)) break;
    if (problem.empty()) {
      ndk::SpAIBinder binder(AServiceManager_checkService(kServiceName));
      if (binder.get() != nullptr) return IVESKService::fromBinder(binder);
    }
    if (wait_seconds == 0) break;
    if (first) {
      std::fprintf(stderr,
                   "veskctl: waiting up to %d s for the service \"%s\" (the daemon registers it "
                   "about 4 s after it starts)\n",
                   wait_seconds, kServiceName);
      if (missing) std::fprintf(stderr, "veskctl: for now: %s\n", problem.c_str());
    }
    pollfd stop = {stop_fd, POLLIN, 0};
    const int interval_ms = static_cast<int>(kLookupInterval.count());
    if (poll(&stop, 1, interval_ms) > 0 && (stop.revents & POLLIN) != 0) return nullptr;
  }
  if (!problem.empty()) {
    Fail(problem);
    return nullptr;
  }
  Fail(std::string("the service \"") + kServiceName +
       "\" is not registered; start the daemon (scripts/run.sh), check that VESK_BINDER_DIR "
       "is the daemon's, or wait longer with --wait SECONDS");
  return nullptr;
}

namespace {

// Reads the clock on every call, so each printed event gets the time of its own printing.
OutputOptions OutputNow(const Arguments& args) {
  return OutputOptions{args.json, args.grid, SteadyNowNs()};
}

int Poll(const Arguments& args) {
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  Handle handle(service, args.mode);
  if (!handle.Open()) return kExitFailed;
  FreshReadings fresh(args.mode, SteadyNowNs());
  if (args.enable && !handle.Enable(args.period_ms)) return kExitFailed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(args.timeout_ms);
  // The first sample of a mode just switched on takes a read to arrive.
  const auto retry = std::chrono::milliseconds(std::min<int32_t>(args.period_ms, 100));
  for (;;) {
    Event event{};
    int32_t result = 0;
    if (!Reached("PollOnce", handle.service().PollOnce(handle.id(), &event, &result))) {
      return kExitFailed;
    }
    if (result == 0) {
      // Without an Enable of its own the latest sample is what was asked for.
      const std::vector<Event> shown = args.enable ? fresh.Admit(event) : std::vector<Event>{event};
      if (!shown.empty()) {
        return ExitAfter(Write(FormatEvent(args.mode, shown.back(), OutputNow(args))));
      }
      result = veskservice::result::kNoData;  // so far only a sample from before the Enable
    }
    if (result != veskservice::result::kNoData || !args.enable || Clock::now() + retry > deadline) {
      handle.Refused("PollOnce", result);
      return kExitFailed;
    }
    std::this_thread::sleep_for(retry);
  }
}

const char* TorchName(int32_t state) {
  if (state == 0) return " (off)";
  return state == 1 ? " (on)" : "";
}

int Torch(const Arguments& args) {
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  if (!Reached("SetTorchLightState", service->SetTorchLightState(args.torch_state))) {
    return kExitFailed;
  }
  // The sensor applies the state's low 8 bits; the parser admits no more.
  const int32_t applied = args.torch_state & kTorchStateMax;
  const std::string text =
      args.json
          ? JsonLine({{"command", "torch"}, {"state", args.torch_state}, {"applied", applied}})
          : "torch state " + std::to_string(applied) + TorchName(applied) +
                " applied to the light sensor\n";
  return ExitAfter(Write(text));
}

// kFailed with the reason said on stderr. A terminal for "-" is refused
// before the read, as a usage error (CheckOutputTarget).
Output WriteOut(const std::string& path, const std::vector<int8_t>& data) {
  unique_fd file(path == kStandardOutput
                     ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                     : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.ok() && android::base::WriteFully(file.get(), data.data(), data.size())) {
    return Output::kWritten;
  }
  if (path == kStandardOutput && errno == EPIPE) return Output::kClosed;
  Fail("cannot write " + (path == kStandardOutput ? "standard output" : path) + ": " +
       std::strerror(errno));
  return Output::kFailed;
}

int FlickerRaw(const Arguments& args) {
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  Handle handle(service, Mode::kFlicker);
  if (!handle.Open()) return kExitFailed;
  std::vector<int8_t> data;
  int32_t result = 0;
  const auto start = Clock::now();
  if (!Reached("GetFlickerRawData",
               service->GetFlickerRawData(handle.id(), args.read_param, &data, &result))) {
    return kExitFailed;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (result != 0) {
    handle.Refused("GetFlickerRawData", result);
    return kExitFailed;
  }
  const Output written = WriteOut(args.out_path, data);
  if (written != Output::kWritten) return ExitAfter(written);
  const bool to_stdout = args.out_path == kStandardOutput;
  const std::string text = args.json
                               ? JsonLine({{"command", "flicker-raw"},
                                           {"bytes", data.size()},
                                           {"file", args.out_path},
                                           {"read_ms", took.count()}})
                               : "wrote " + std::to_string(data.size()) + " bytes to " +
                                     (to_stdout ? "standard output" : args.out_path) +
                                     "; the read took " + std::to_string(took.count()) + " ms\n";
  // The buffer owns standard output then; the summary goes beside it.
  if (to_stdout) return std::fputs(text.c_str(), stderr) >= 0 ? kExitOk : kExitFailed;
  return ExitAfter(Write(text));
}

// "dword_1=1 ... flag_1=on flag_2=off ..."
std::string NamedRangeValues(const std::vector<int32_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    text += std::string(i == 0 ? "" : " ") + RangeFieldName(i) + "=";
    // A switch given as 2 prints "off", since only 1 counts as on.
    text += RangeFieldIsSwitch(i) ? (values[i] == 1 ? "on" : "off") : std::to_string(values[i]);
  }
  return text;
}

int RangeConfig(const Arguments& args) {
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  Handle handle(service, Mode::kRange);
  if (!handle.Open()) return kExitFailed;
  int32_t result = 0;
  if (!Reached("ConfigureParameters",
               service->ConfigureParameters(handle.id(), args.range_values, &result))) {
    return kExitFailed;
  }
  if (result != 0) {
    handle.Refused("ConfigureParameters", result);
    return kExitFailed;
  }
  nlohmann::json settings = nlohmann::json::object();
  for (size_t i = 0; i < args.range_values.size(); ++i) {
    settings[RangeFieldName(i)] = RangeFieldIsSwitch(i) ? nlohmann::json(args.range_values[i] == 1)
                                                        : nlohmann::json(args.range_values[i]);
  }
  const std::string text =
      args.json ? JsonLine({{"command", "range-config"},
                            {"values", args.range_values},
                            {"settings", settings}})
                : "range sensor configured: " + NamedRangeValues(args.range_values) + "\n";
  return ExitAfter(Write(text));
}

}  // namespace

int RunCommand(const Arguments& args) {
  switch (args.command) {
    case Command::kStream:
      return Stream(args);
    case Command::kPoll:
      return Poll(args);
    case Command::kTorch:
      return Torch(args);
    case Command::kFlickerRaw:
      return FlickerRaw(args);
    case Command::kRangeConfig:
      return RangeConfig(args);
    case Command::kDump:
      return Dump(args);
    case Command::kNone:
      break;
  }
  // Reached for kNone; exits with 1, not the usage status.
  return Fail("no command given; see 'veskctl --help'");
}

}  // namespace veskctl
