// veskctl's command line: the commands, their options, and their help texts.
//
//   Arguments args;
//   std::string error;
//   if (!ParseArguments(argc - 1, argv + 1, &args, &error)) { ...usage error... }
//   if (args.help) std::fputs(HelpText(args.command).c_str(), stdout);
//
// Options may stand anywhere after the program name, as "--name value" or
// "--name=value". Numbers are decimal ("010" is ten, never eight); the
// range settings and flicker-raw's --param also take hex as "0x...".
// Pure functions; no I/O.
#pragma once

#include <veskservice/client_constants.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veskctl {

enum class Command { kNone, kStream, kPoll, kTorch, kFlickerRaw, kRangeConfig, kDump };

using Mode = veskservice::SensorMode;

inline constexpr int kDefaultWaitSeconds = 10;
inline constexpr int32_t kDefaultPeriodMs = 200;
inline constexpr int kDefaultPollTimeoutMs = 3000;
inline constexpr size_t kRangeConfigValues = veskservice::range_config::kValueCount;
// The light sensor takes the torch state as 8 bits.
inline constexpr int32_t kTorchStateMax = 255;
// --out - writes to standard output.
inline constexpr char kStandardOutput[] = "-";

struct Arguments {
  Command command = Command::kNone;
  bool help = false;
  bool version = false;
  bool json = false;
  int wait_seconds = kDefaultWaitSeconds;
  Mode mode = Mode::kAls;                  // poll; stream: the first of `modes`
  std::vector<Mode> modes;                 // stream: one or more, each once
  bool all_modes = false;                  // stream all: modes without a sensor are left out
  int32_t period_ms = kDefaultPeriodMs;    // stream, poll
  int64_t count = -1;                      // stream: -1 until Ctrl-C
  bool low_power = false;                  // stream
  bool grid = false;                       // stream, poll: range zones as a grid
  bool enable = true;                      // poll: --no-enable clears it
  int timeout_ms = kDefaultPollTimeoutMs;  // poll
  int32_t torch_state = 0;                 // torch: 0 to kTorchStateMax
  int32_t read_param = 0;                  // flicker-raw
  std::string out_path;                    // flicker-raw: a file or kStandardOutput
  std::vector<int32_t> range_values;       // range-config
  std::vector<std::string> dump_args;      // dump
  bool watch = false;                      // dump
};

// False with `*error` set (one line, saying what to try) on a usage error.
// `argv` holds the arguments after the program name.
bool ParseArguments(int argc, const char* const* argv, Arguments* args, std::string* error);

// The usage errors that depend on where standard output goes: false with
// `*error` set when `--out -` would write binary data to a terminal.
bool CheckOutputTarget(const Arguments& args, bool stdout_is_terminal, std::string* error);

// The tool's help (kNone) or a command's.
std::string HelpText(Command command);
// "veskctl <version>\n".
std::string VersionText();
// The names of ConfigureParameters' eleven values, in order (the fields of
// the range library's ControlSettings); positions 4 to 6 are switches, on
// exactly when the value is 1.
inline const char* RangeFieldName(size_t index) {
  return veskservice::range_config::FieldName(index);
}
inline bool RangeFieldIsSwitch(size_t index) { return veskservice::range_config::IsSwitch(index); }
const char* CommandName(Command command);
inline const char* ModeName(Mode mode) { return veskservice::SensorModeName(mode); }

}  // namespace veskctl
