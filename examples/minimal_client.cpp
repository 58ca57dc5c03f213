// A minimal client of the veskservice daemon: the road every camera-side
// client takes. It looks the service up (waiting a bounded time), opens a
// handle for one sensor mode, registers a callback, enables the handle at
// 200 ms, prints three events, then disables and closes (sensor_client.cpp).
//
//   vesk_example_client [MODE] [--wait SECONDS]
//     MODE     als, flicker or range (1, 2, 3; default range: present on every host)
//     --wait   how long to wait for the service (default 10 s)
// Exit status 0 after three events; 1 when the service did not appear in
// time, refused, or sent fewer events than expected; 2 on a usage error.
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sensor_client.h"

using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;

namespace {

constexpr char kServiceName[] = "veskservice";
constexpr int kEventsWanted = 3;
constexpr int32_t kPeriodMs = 200;
constexpr auto kEventLimit = std::chrono::seconds(20);
constexpr auto kLookupInterval = std::chrono::milliseconds(100);

constexpr char kUsage[] =
    "Usage: vesk_example_client [MODE] [--wait SECONDS]\n"
    "Streams three events of MODE (als, flicker or range; default range) from the\n"
    "veskservice daemon and prints them. Waits up to SECONDS (default 10) for the\n"
    "service to appear; the daemon registers it about 4 s after it starts.\n";

struct Options {
  vesk_example::SensorMode mode = vesk_example::SensorMode::kRange;
  int wait_seconds = 10;
};

// False on a usage error.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wait" && i + 1 < argc) {
      options->wait_seconds = std::atoi(argv[++i]);
      continue;
    }
    bool known = false;
    for (int32_t value = 1; veskservice::IsSensorMode(value); ++value) {
      const auto mode = static_cast<vesk_example::SensorMode>(value);
      if (arg == veskservice::SensorModeName(mode) || arg == std::to_string(value)) {
        options->mode = mode;
        known = true;
      }
    }
    if (!known) return false;
  }
  return options->wait_seconds >= 0;
}

// The service, or null once `wait_seconds` have passed without it.
std::shared_ptr<IVESKService> WaitForService(int wait_seconds) {
  std::fprintf(stderr, "waiting up to %d s for the service \"%s\"\n", wait_seconds, kServiceName);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    ndk::SpAIBinder binder(AServiceManager_checkService(kServiceName));
    if (binder.get() != nullptr) return IVESKService::fromBinder(binder);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kLookupInterval);
  }
  std::fprintf(stderr,
               "the service \"%s\" did not appear within %d s: start the daemon "
               "(scripts/run.sh) with the same VESK_BINDER_DIR\n",
               kServiceName, wait_seconds);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The pool serves the daemon's calls to our callback.
  ABinderProcess_startThreadPool();
  std::shared_ptr<IVESKService> service = WaitForService(options.wait_seconds);
  if (service == nullptr) return 1;

  const vesk_example::SensorMode mode = options.mode;
  const vesk_example::StreamResult result = vesk_example::StreamEvents(
      *service, mode, kEventsWanted, kPeriodMs, kEventLimit, [mode](const Event& event) {
        std::printf("%s\n", vesk_example::Describe(mode, event).c_str());
        std::fflush(stdout);
      });
  if (!result.refused_by.empty()) {
    std::fprintf(stderr, "%s\n", result.refused_by.c_str());
    return 1;
  }
  if (result.events.size() < kEventsWanted) {
    std::fprintf(stderr, "fewer than %d events within %lld s\n", kEventsWanted,
                 static_cast<long long>(kEventLimit.count()));
    return 1;
  }
  return 0;
}
