// Text of the service's state for the platform's dump tool (`dumpsys`,
// `veskctl dump`): one line per open handle, per flag and per mode.
//
//   std::string text = DumpClientLine(handle, kModeAls, 200, true, true);
//   //   "  handle 1804289384: mode als, period 200 ms, enabled, callback set\n"
//   text += DumpBlockLine(kModeAls, block, internal_handle, sample_timestamp);
//   android::base::WriteFully(fd, text.data(), text.size());
//
// Pure formatting: the caller holds whatever lock guards what it passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace android::vesk::binder {

const char* DumpModeName(int32_t mode);

std::string DumpClientLine(int32_t handle, int32_t mode, int32_t period, bool enabled,
                           bool has_callback);

// One mode's sampling state. `latest_timestamp` is empty while the mode holds
// no valid sample; the display monitor's handle is marked as such.
std::string DumpBlockLine(int32_t mode, int32_t enable_count,
                          const std::unordered_map<int32_t, int32_t>& handle_periods,
                          int32_t active_period, bool sampling, int32_t internal_handle,
                          std::optional<int64_t> latest_timestamp);

}  // namespace android::vesk::binder
