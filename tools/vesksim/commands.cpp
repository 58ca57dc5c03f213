/*
 * Turns each command's words into at most one call on the daemon's control service, then turns the
 * answer into text on stdout and an exit status. Commands check their words before the first
 * `control->`, because that operator connects on first use and may end the process. Two kinds of
 * answer come back: a refusal text, judged by Refused, and a number that is zero or a negative
 * errno, judged by Result. Both look at the transaction's own status first. State alone works
 * without the control service.
 */
#include "commands.h"

#include <sim_control/client.h>
#include <veskservice/testing/world.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

namespace vesksim {
namespace {

using aidl::vesk::sim::ISimControl;
using Bytes = std::vector<int8_t>;
namespace control = vesk::sim_control;

constexpr int kDefaultWaitMs = 10000;

// Accepts `text` only if strtol consumes it to the end: "12x" stops at 'x' and is refused. On
// failure `*out` is left as it was, so a caller's default survives.
bool ParseInt(const std::string& text, long min, long max, long* out) {
  // strtol sets errno on overflow but does not clear it, so a value left by an earlier call would
  // look like an overflow here.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol stops at once on its '\0' and returns 0, which would
  // pass for a real zero.
  if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max) return false;
  *out = value;
  return true;
}

// A failed transaction: the daemon has gone, say.
int Transport(const ndk::ScopedAStatus& status) {
  return Fail("the daemon's control service failed: " + status.getDescription());
}

// A text answer: empty when done, else what was refused.
int Refused(const ndk::ScopedAStatus& status, const Bytes& refused) {
  // Must come first: callers start with an empty `refused`, which means done, so a failed
  // transaction would otherwise count as success.
  if (!status.isOk()) return Transport(status);
  if (!refused.empty()) return Fail("refused: " + control::Text(refused));
  return kExitOk;
}

// `result` by reference: it is read after the call that fills it, whatever the
// order in which the caller's arguments were evaluated.
int Result(const ndk::ScopedAStatus& status, const int32_t& result, const std::string& what) {
  if (!status.isOk()) return Transport(status);
  if (result != 0) {
    // strerror wants the positive number: a result of -5 is looked up as 5, and the message ends
    // in "(-5)".
    return Fail(what + ": " + std::strerror(-result) + " (" + std::to_string(result) + ")");
  }
  return kExitOk;
}

// Reports an unknown name itself and returns a negative number, so callers only have to return
// kExitUsage.
int ReadOf(const std::string& name) {
  const int read = control::ReadByName(name);
  if (read < 0) Usage("'" + name + "' is not a read (als, flicker, flicker_raw or range)");
  return read;
}

// "--name VALUE" out of `args`, parsed; false on a bad value (reported).
bool TakeOption(Words* args, const std::string& name, long min, long max, long* value) {
  // Takes the first match, wherever it stands among the words. A second "--name" stays in `args`
  // and is then treated as an ordinary word.
  for (size_t i = 0; i < args->size(); ++i) {
    if ((*args)[i] != name) continue;
    // The size test comes first, so that a name standing last is reported and nothing past the end
    // is read.
    if (i + 1 == args->size() || !ParseInt((*args)[i + 1], min, max, value)) {
      Usage(name + " takes a whole number from " + std::to_string(min) + " to " +
            std::to_string(max));
      return false;
    }
    // Removes the name and its value, leaving the positional words for the caller to count:
    // {"als", "error", "--count", "3"} matches at 2 and becomes {"als", "error"}.
    args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
    return true;
  }
  // An absent option is no error; `*value` keeps the default the caller put there.
  return true;
}

}  // namespace

// Keeps the connection in `control_`, which is mutable because commands hold a const Control. It
// does not return null, so callers use the result unchecked.
aidl::vesk::sim::ISimControl* Control::operator->() const {
  if (control_ == nullptr) control_ = control::Connect(wait_);
  if (control_ != nullptr) return control_.get();
  const char* dir = std::getenv("VESK_BINDER_DIR");
  Fail(std::string("no host daemon: \"") + control::kServiceName + "\" did not appear within " +
       std::to_string(wait_.count()) + " s in " + (dir != nullptr ? dir : "the default registry") +
       " (start the daemon with the same VESK_BINDER_DIR)");
  // The caller is about to dereference the result, so there is no way to hand it a status; the
  // process ends here instead.
  std::exit(kExitFailed);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "vesksim: %s\n", message.c_str());
  return kExitFailed;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "vesksim: %s (see vesksim --help)\n", message.c_str());
  return kExitUsage;
}

int Scene(const Control& control, const Words& args) {
  if (!args.empty()) return Usage("scene takes no arguments");
  Bytes text;
  const ndk::ScopedAStatus status = control->GetScene(&text);
  if (!status.isOk()) return Transport(status);
  std::fputs(control::Text(text).c_str(), stdout);
  return kExitOk;
}

// Sends all the changes in one call, one per line: `set lux=40 flicker_hz=0` becomes
// "lux=40\nflicker_hz=0\n". Keys and values are not checked here; a refusal comes from the daemon
// as text.
int Set(const Control& control, const Words& args) {
  if (args.empty()) return Usage("set needs KEY=VALUE");
  std::string lines;
  for (const std::string& arg : args) lines += arg + "\n";
  Bytes refused;
  return Refused(control->SetScene(control::Bytes(lines), &refused), refused);
}

// Builds two parallel lists, the readings as lines and a time for each. The option is taken out
// first, so one --at applies to every reading, also to those written before it.
int Inject(const Control& control, const Words& given) {
  Words args = given;
  long at = 0;
  if (!TakeOption(&args, "--at", 0, 3600000, &at)) return kExitUsage;
  if (args.empty()) return Usage("inject needs a reading (JSON) or - for lines on stdin");
  std::string lines;
  std::vector<int64_t> at_ms;
  auto add = [&](const std::string& line) {
    // Blank lines and '#' comments add to neither list, which keeps the times matched to the
    // readings and the printed count right.
    if (line.empty() || line[0] == '#') return;
    lines += line + "\n";
    at_ms.push_back(at);
  };
  for (const std::string& arg : args) {
    if (arg != "-") {
      add(arg);
      continue;
    }
    // Lines from stdin go in where the "-" stands, so they keep their order relative to readings
    // given as arguments.
    for (std::string line; std::getline(std::cin, line);) add(line);
  }
  Bytes refused;
  const int status = Refused(control->Inject(control::Bytes(lines), at_ms, &refused), refused);
  if (status == kExitOk) std::printf("%zu readings injected\n", at_ms.size());
  return status;
}

int FailReads(const Control& control, const Words& given) {
  Words args = given;
  // -1 stands for no limit: the fault then lasts until it is set again. The upper bound of
  // 1000000000 fits in int32_t, so the cast below loses nothing.
  long count = -1;
  if (!TakeOption(&args, "--count", -1, 1000000000, &count)) return kExitUsage;
  if (args.size() != 2) return Usage("fail needs READ and FAULT (error, invalid or none)");
  const int read = ReadOf(args[0]);
  if (read < 0) return kExitUsage;
  const std::string& name = args[1];
  // -1 marks an unknown name, which relies on the FAULT_ constants being zero or more.
  const int fault = name == "none"      ? ISimControl::FAULT_NONE
                    : name == "error"   ? ISimControl::FAULT_ERROR
                    : name == "invalid" ? ISimControl::FAULT_INVALID
                                        : -1;
  if (fault < 0) return Usage("'" + name + "' is not a fault (error, invalid or none)");
  int32_t result = 0;
  return Result(control->SetReadFault(read, fault, static_cast<int32_t>(count), &result), result,
                "the fault was refused");
}

int Hold(const Control& control, const Words& args, bool hold) {
  if (args.size() != 1) return Usage(std::string(hold ? "hold" : "release") + " needs READ");
  const int read = ReadOf(args[0]);
  if (read < 0) return kExitUsage;
  int32_t result = 0;
  const ndk::ScopedAStatus status =
      hold ? control->HoldReads(read, &result) : control->ReleaseReads(read, &result);
  return Result(status, result, hold ? "hold" : "release");
}

int WaitHeld(const Control& control, const Words& given) {
  Words args = given;
  long timeout = kDefaultWaitMs;
  if (!TakeOption(&args, "--timeout", 0, 60000, &timeout)) return kExitUsage;
  if (args.size() != 1) return Usage("wait-held needs READ");
  const int read = ReadOf(args[0]);
  if (read < 0) return kExitUsage;
  int32_t result = 0;
  // This text leads the message for any non-zero result, not just a timeout; the errno text that
  // Result appends tells them apart.
  return Result(control->WaitForHeldRead(read, static_cast<int32_t>(timeout), &result), result,
                "no " + args[0] + " read was held within " + std::to_string(timeout) + " ms");
}

int Calls(const Control& control, const Words& args) {
  const bool json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !json) return Usage("calls takes only --json");
  Bytes text;
  const ndk::ScopedAStatus status = control->Calls(&text);
  if (!status.isOk()) return Transport(status);
  if (json) {
    // With --json the service's lines go out untouched; otherwise each is parsed and printed as a
    // call.
    std::fputs(control::Text(text).c_str(), stdout);
    return kExitOk;
  }
  std::istringstream in(control::Text(text));
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
    std::string arguments;
    for (const auto& arg : call.value("args", nlohmann::json::array())) {
      // dump() keeps JSON's form, so strings stay quoted: ["a", 1] prints as "a", 1.
      arguments += (arguments.empty() ? "" : ", ") + arg.dump();
    }
    // The number is right-aligned in six columns, so call 0 of a function without arguments prints
    // as "     0 Name()".
    std::printf("%6s %s(%s)\n", call.value("seq", nlohmann::json()).dump().c_str(),
                call.value("name", std::string("?")).c_str(), arguments.c_str());
  }
  return kExitOk;
}

int Count(const Control& control, const Words& args) {
  if (args.size() != 1) return Usage("count needs a call's NAME, such as hux::RangeSensor::Init");
  int64_t count = 0;
  const ndk::ScopedAStatus status = control->CountCalls(control::Bytes(args[0]), &count);
  if (!status.isOk()) return Transport(status);
  // int64_t may be long or long long depending on the platform; the cast makes it match %lld.
  std::printf("%lld\n", static_cast<long long>(count));
  return kExitOk;
}

int Display(const Control& control, const Words& args) {
  if (args.empty()) {
    Bytes state;
    const ndk::ScopedAStatus status = control->GetDisplay(&state);
    if (!status.isOk()) return Transport(status);
    std::printf("%s\n", control::Text(state).c_str());
    // Tests only the start of the text, so "none: the scene has no display= line" gives status 1
    // although it was printed, and a script can tell that there is no display.
    return control::Text(state).rfind("none", 0) == 0 ? kExitFailed : kExitOk;
  }
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
    return Usage("display takes on, off or nothing");
  }
  Bytes refused;
  // The check above left only "on" and "off", so anything but "on" means off here.
  return Refused(control->SetDisplay(args[0] == "on", &refused), refused);
}

int State(const Words& args) {
  if (!args.empty()) return Usage("state takes no arguments");
  std::string error;
  const std::optional<nlohmann::json> state = veskservice::testing::DaemonState(&error);
  if (!state) return Fail(error);
  std::printf("%s\n", state->dump().c_str());
  return kExitOk;
}

}  // namespace vesksim
