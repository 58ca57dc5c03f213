#include "state_dump.h"

#include <algorithm>
#include <map>

namespace android::vesk::binder {

const char* DumpModeName(int32_t mode) {
  switch (mode) {
    case 1:
      return "als";
    case 2:
      return "flicker";
    case 3:
      return "range";
    default:
      return "invalid";
  }
}

std::string DumpClientLine(int32_t handle, int32_t mode, int32_t period, bool enabled,
                           bool has_callback) {
  return "  handle " + std::to_string(handle) + ": mode " + DumpModeName(mode) + ", period " +
         std::to_string(period) + " ms, " + (enabled ? "enabled" : "disabled") + ", " +
         (has_callback ? "callback set" : "no callback") + "\n";
}

std::string DumpBlockLine(int32_t mode, int32_t enable_count,
                          const std::unordered_map<int32_t, int32_t>& handle_periods,
                          int32_t active_period, bool sampling, int32_t internal_handle,
                          std::optional<int64_t> latest_timestamp) {
  std::string periods;
  // Sorted, so that two dumps of one state read the same.
  for (const auto& [handle, period] :
       std::map<int32_t, int32_t>(handle_periods.begin(), handle_periods.end())) {
    if (!periods.empty()) periods += ", ";
    periods += std::to_string(handle) + (handle == internal_handle ? " (display)" : "") + ": " +
               std::to_string(period);
  }
  std::string line = std::string(DumpModeName(mode)) + ": enable count " +
                     std::to_string(enable_count) + ", handle_periods {" + periods +
                     "}, active period " + std::to_string(active_period) + " ms, sampling thread " +
                     (sampling ? "running" : "stopped") + ", ";
  line += latest_timestamp ? "latest sample at " + std::to_string(*latest_timestamp)
                           : std::string("no valid sample");
  return line + "\n";
}

}  // namespace android::vesk::binder
