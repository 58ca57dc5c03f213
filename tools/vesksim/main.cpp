// vesksim: the simulated world of a running host veskservice daemon, from a
// shell (scripts, other languages), through its control service
// "veskservice.sim" in $VESK_BINDER_DIR's registry.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"

namespace {

// Repeats values that live in the code: the 10000 ms of wait-held, the 5 seconds of --wait, the
// option names and the exit statuses. Nothing ties them together, so change both sides at once.
constexpr char kUsage[] =
    "Usage: vesksim [--wait SECONDS] COMMAND [ARGS...]\n"
    "Drives the simulated sensors of a running host veskservice daemon, found through\n"
    "its control service \"veskservice.sim\" in the registry of $VESK_BINDER_DIR (as\n"
    "veskctl finds \"veskservice\"). The daemon serves it from its start, before its\n"
    "4 s pause, so a scene can be set before its sensors are made.\n"
    "\n"
    "The scene (changes last while the daemon runs; a test kit's World keeps them\n"
    "for the next start in the scene file):\n"
    "  scene                          print the scene served now, as scene-file lines\n"
    "  set KEY=VALUE...               change it now: lux=40 flicker_hz=0 (no flicker)\n"
    "                                 distance_mm=500,600 (one per zone) zone_count=0\n"
    "                                 als_read_ms=30 flicker_read_ms flicker_raw_read_ms\n"
    "                                 range_read_ms (how long each read takes)\n"
    "                                 range_init_result=-5 (what the range Init returns)\n"
    "Readings and faults:\n"
    "  inject [--at MS] READING...    readings as JSON lines of a trace (as `veskctl\n"
    "                                 stream --json` prints them, \"timestamp\" left out:\n"
    "                                 stamped when read); - reads lines from stdin. Each\n"
    "                                 is taken by the first read of its mode MS ms or\n"
    "                                 more from now (default 0: the next read), e.g.\n"
    "                                 '{\"mode\":\"range\",\"valid\":false}'\n"
    "  fail READ FAULT [--count N]    the next N reads (default: all, until set again)\n"
    "                                 fail: FAULT error (the library returns -EIO and\n"
    "                                 the daemon keeps its old sample), invalid (a\n"
    "                                 record marked invalid), none (clears it)\n"
    "  hold READ | release READ       held reads block until released (a slow sensor);\n"
    "                                 a flicker_raw read held past 10 s while another\n"
    "                                 call waits ends the daemon through its lock check\n"
    "  wait-held READ [--timeout MS]  wait until a read is blocked by a hold (10000)\n"
    "What the daemon did:\n"
    "  calls [--json]                 the last 2048 calls into the sensor libraries,\n"
    "                                 oldest first, with their arguments\n"
    "  count NAME                     calls of NAME (hux::RangeSensor::Init, ...) since\n"
    "                                 the daemon started\n"
    "  state                          the daemon's state, the dump's JSON on one line\n"
    "The display (a daemon started with display=off|on in its scene file):\n"
    "  display [on|off]               print (On, Off, or none: why) or switch it\n"
    "\n"
    "READ is one of als, flicker, flicker_raw, range.\n"
    "--wait SECONDS: how long to wait for the daemon's service (default 5).\n"
    "Exit status: 0 done, 1 refused or failed (the reason on stderr), 2 usage error.\n";

// Must itself lie within the 0 to 3600 that --wait accepts, as it is used without that check.
constexpr long kDefaultWaitSeconds = 5;

}  // namespace

// Peels words off the front of `args`: first help or --wait, then the command's name, so that a
// command sees only its own words. What the command returns becomes the exit status, except when
// Control finds no daemon and ends the process itself.
int main(int argc, char** argv) {
  using namespace vesksim;
  Words args(argv + 1, argv + argc);
  if (args.empty()) {
    // No words at all is a usage error, so the text goes to stderr with status 2. Help that was
    // asked for goes to stdout with status 0 and can be piped.
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  long wait_seconds = kDefaultWaitSeconds;
  // Recognised only as the first word. In `scene --wait 5` it reaches Scene as an argument and is
  // refused there.
  if (args[0] == "--wait") {
    char* end = nullptr;
    if (args.size() < 2) return Usage("--wait needs SECONDS");
    wait_seconds = std::strtol(args[1].c_str(), &end, 10);
    // `*end` catches trailing text, as in "5s" or "soon". A number too large for long needs no
    // errno test: strtol returns LONG_MAX, which is over 3600.
    if (*end != '\0' || wait_seconds < 0 || wait_seconds > 3600) {
      return Usage("--wait takes 0 to 3600 seconds, not '" + args[1] + "'");
    }
    // Drops the option and its value, so that args[0] is the command again; the check for no
    // command must follow this, for `vesksim --wait 5` ends up empty here.
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage("no command");
  const std::string command = args[0];
  args.erase(args.begin());
  // Handled before a Control exists because it does not use one; the --wait time does not reach it
  // either.
  if (command == "state") return State(args);
  // Lists the commands that use the control service, and must stay in step with the chain of ifs
  // below. That chain ends in Display without a test, so a name added only here would run Display.
  const char* known[] = {"scene", "set",   "inject", "fail",  "hold",   "release",
                         "wait-held", "calls", "count", "display"};
  bool is_known = false;
  for (const char* name : known) is_known = is_known || command == name;
  if (!is_known) return Usage("unknown command '" + command + "'");
  // Making this does not connect yet. The lookup waits for the command's first call, so a wrong
  // argument is reported at once, even with no daemon running.
  const Control control(std::chrono::seconds{wait_seconds});
  if (command == "scene") return Scene(control, args);
  if (command == "set") return Set(control, args);
  if (command == "inject") return Inject(control, args);
  if (command == "fail") return FailReads(control, args);
  // Both names share one function; the flag picks the call and the wording of its messages.
  if (command == "hold" || command == "release") return Hold(control, args, command == "hold");
  if (command == "wait-held") return WaitHeld(control, args);
  if (command == "calls") return Calls(control, args);
  if (command == "count") return Count(control, args);
  // Only "display" can get this far, since unknown names were turned away above.
  return Display(control, args);
}
