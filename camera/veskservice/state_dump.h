// The service's state for the platform's dump tool (`dumpsys veskservice`,
// `veskctl dump`): a snapshot record, and its text or JSON form.
//
//   DumpRequest request = ParseDumpArgs(args, count);  // "--json", "-h"
//   DumpState state;            // filled by the service from its snapshot
//   std::string out = request.json ? DumpJson(state) : DumpText(state);
//   //   "veskservice\n\nCLIENTS: 1 of 10 handles open\n  handle 1804289384 (0x6b8b4568): als, ..."
//   //   {"service":"veskservice","busy":false,"client_limit":10,"handles":[...],...}
//
// Pure formatting on plain values. The JSON is one object on one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace android::vesk::binder {

struct DumpHandle {
  int32_t handle = 0;
  int32_t mode = 0;
  int32_t period_ms = 0;
  bool enabled = false;
  bool has_callback = false;
  int32_t opener_pid = 0;
  uint32_t opener_uid = 0;
  uint64_t events_delivered = 0;
};

// The latest record stored for a mode.
struct DumpSample {
  bool valid = false;
  int64_t timestamp = 0;   // the library's own stamp, in the library's unit
  int64_t read_at_ms = 0;  // when the read that gave it began, steady clock
  int64_t age_ms = 0;      // since then
};

struct DumpMode {
  int32_t mode = 0;
  bool has_sensor = true;
  // Its work loop was handling a command for the whole wait: the work loop's
  // own fields (enable count, periods, sampling thread) are not known.
  bool work_loop_busy = false;
  int32_t enable_count = 0;
  std::map<int32_t, int32_t> handle_periods;
  bool sampling = false;
  int32_t active_period_ms = 0;
  std::optional<DumpSample> latest;  // empty until the first store
};

// A property as the daemon read it at start and acted on (its default when
// it was not set).
struct DumpProperty {
  std::string name;
  bool value = false;
};

// Why a dump knows nothing but that the service is busy.
inline constexpr char kBusyService[] =
    "an operation has held the service for over a second (a long sensor read)";
inline constexpr char kBusyDumping[] = "another dump is in progress";

struct DumpState {
  // Set (to kBusyService or kBusyDumping) when nothing else is known.
  std::string busy;
  int32_t client_limit = 0;
  std::vector<DumpHandle> handles;  // by handle
  bool low_power = false;
  bool display_on = false;
  int32_t internal_handle = 0;
  std::optional<int32_t> torch_state;  // as last given; the sensor gets its low byte
  std::optional<std::vector<int32_t>> range_config;
  std::vector<DumpMode> modes;
  std::vector<DumpProperty> properties;  // as read at start
};

// dumpsys-style arguments: "--json", "-h" or "--help"; anything else is
// ignored, as the platform's dump tool passes arguments of its own.
struct DumpRequest {
  bool json = false;
  bool help = false;
};
DumpRequest ParseDumpArgs(const char* const* args, uint32_t count);
std::string DumpUsage();

// Every line of the text fits in kDumpTextColumns, whatever the values, so
// that it reads on a terminal or in a bug report; the JSON has everything on
// one line.
inline constexpr size_t kDumpTextColumns = 100;
std::string DumpText(const DumpState& state);
std::string DumpJson(const DumpState& state);

// `text` as a JSON string, quotes included; bytes that are not valid UTF-8
// become U+FFFD, so the result is always valid JSON.
std::string JsonQuote(std::string_view text);

const char* DumpModeName(int32_t mode);

// A handle as the daemon's lines write it, in decimal and in hex:
// "1804289384 (0x6b8b4568)".
std::string DumpHandleText(int32_t handle);

}  // namespace android::vesk::binder
