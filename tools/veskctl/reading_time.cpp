/*
 * Reads the steady clock and converts an event's timestamp, whose unit depends on the mode, into
 * milliseconds or an age in nanoseconds.
 */
#include "reading_time.h"

#include <chrono>

namespace veskctl {
namespace {

constexpr int64_t kNsPerMs = 1000000;

}  // namespace

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double TimeMs(Mode mode, const aidl::android::vesk::Event& event) {
  const double stamp = static_cast<double>(event.timestamp);
  return mode == Mode::kRange ? stamp : stamp / kNsPerMs;
}

std::optional<int64_t> AgeNs(Mode mode, const aidl::android::vesk::Event& event, int64_t at_ns) {
  if (mode != Mode::kRange) {
    if (event.timestamp > at_ns) return std::nullopt;
    return at_ns - event.timestamp;
  }
  const uint32_t at_ms = static_cast<uint32_t>(at_ns / kNsPerMs);
  // Unsigned subtraction carries across the wrap: at 2^32 + 3 ms, at_ms is 3, and 3 - 4294967290
  // gives 9. A stamp of 120 at 112 ms gives -8, hence no age.
  const int32_t age_ms = static_cast<int32_t>(at_ms - static_cast<uint32_t>(event.timestamp));
  if (age_ms < 0) return std::nullopt;
  return int64_t{age_ms} * kNsPerMs;
}

}  // namespace veskctl
