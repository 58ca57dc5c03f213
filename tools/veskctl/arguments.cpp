/*
 * Turns veskctl's command line into an Arguments or a single error message, and supplies the help
 * texts. Parsing has two stages: a walk over the tokens stores option values and collects the
 * other words, then a final check applies the rules that depend on the command. Options may
 * therefore stand before or after the command name. The command table drives both stages and the
 * help, tying each command to its name, its accepted options and its text. Whether binary output
 * may go to standard output is a separate check on the parsed result, because the caller has to
 * say whether that is a terminal.
 */
#include "arguments.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace veskctl {
namespace {

// Options a command accepts, as bits.
enum Option : unsigned {
  // Each option has a bit of its own, so a command's accepted set is an OR of them and one mask
  // finds those that do not belong.
  kPeriod = 1u << 0,
  kCount = 1u << 1,
  kLowPower = 1u << 2,
  kNoEnable = 1u << 3,
  kTimeout = 1u << 4,
  kParam = 1u << 5,
  kOut = 1u << 6,
  kGrid = 1u << 7,
  kWatch = 1u << 8,
};

// One row of the command table. The parser keeps a pointer to the row it found, which stays valid
// because the table is static.
struct CommandEntry {
  Command command;
  const char* name;
  // An OR of Option bits, 0 for a command with none of its own. Options common to every command
  // have no bit and are not listed here.
  unsigned options;
  // Only the command's own part; HelpText adds a blank line and the sections every command shares.
  const char* help;
};

// Follows both the tool's help and each command's. The parser takes --wait from 0 to 3600 and
// refuses anything beyond.
constexpr char kGlobalHelp[] =
    "Options of every command:\n"
    "  --json          one JSON object a line on stdout, for scripts\n"
    "  --wait SECONDS  wait this long for the service to appear (default 10; 0: do not wait)\n"
    "  -h, --help      this help\n"
    "  --version       veskctl's version\n";

// Names and Command values are unique here, so the order of rows does not affect a lookup. A new
// command needs more than a row: a case in Parser::Finish, which otherwise returns false without a
// message, and a line in kToolHelp.
const CommandEntry kCommands[] = {
    {Command::kStream, "stream", kPeriod | kCount | kLowPower | kGrid,
     "Usage: veskctl stream MODE... [--period MS] [--count N] [--low-power] [--grid]\n"
     "Opens a handle for each MODE (als, flicker, range, or all three as 'all'), sets a\n"
     "callback, enables it and prints each event the daemon delivers, one line each,\n"
     "the mode first, in the order they arrive, until every mode printed N events or\n"
     "Ctrl-C; then disables and closes the handles. The handles go to standard error\n"
     "as decimal and hex, the two forms the daemon's log writes. Each line gives the\n"
     "reading's time (t, in seconds of the steady clock) and its age. A sample the\n"
     "daemon held from before a mode's Enable is left out, so every reading shown was\n"
     "taken after it.\n"
     "  --period MS   delivery period in milliseconds (default 200), for every mode\n"
     "  --count N     stop each mode after N events (default: until Ctrl-C)\n"
     "  --low-power   set the daemon's low-power flag while streaming (als, flicker);\n"
     "                it is cleared again at the end\n"
     "  --grid        range: the zones' distances as a grid below each line\n"
     "'all' leaves out, with a note, the modes this device has no sensor for (-19);\n"
     "any other refusal ends it. A MODE named on its own must have a sensor. The exit\n"
     "status is 1 when the daemon goes away while streaming.\n"
     "With --json the lines form a trace that VESK_SIM_SCENE can play back.\n"},
    {Command::kPoll, "poll", kPeriod | kNoEnable | kTimeout | kGrid,
     "Usage: veskctl poll MODE [--period MS] [--timeout MS] [--no-enable] [--grid]\n"
     "Reads one event of MODE (als, flicker or range) with PollOnce and prints it with\n"
     "its time and age. By default the handle is enabled (without a callback) so that\n"
     "the sensor samples, and PollOnce is asked until a reading taken after the Enable\n"
     "arrives or the timeout passes.\n"
     "  --period MS    sampling period asked for while polling (default 200)\n"
     "  --timeout MS   give up after this long (default 3000)\n"
     "  --no-enable    one PollOnce on a fresh handle, switching nothing on: the newest\n"
     "                 reading the daemon stored for the mode, however old (see its age);\n"
     "                 -61 only before the sensor's first valid reading\n"
     "  --grid         range: the zones' distances as a grid below the line\n"},
    {Command::kTorch, "torch", 0,
     "Usage: veskctl torch STATE\n"
     "Tells the ambient light sensor whether the camera torch is lit. STATE is on (1),\n"
     "off (0) or a decimal number from 0 to 255 (010 is ten; hex is refused): the\n"
     "sensor takes the state as 8 bits.\n"
     "A daemon without a light sensor ignores it.\n"},
    {Command::kFlickerRaw, "flicker-raw", kParam | kOut,
     "Usage: veskctl flicker-raw [--param N] --out FILE\n"
     "Reads the flicker sensor's raw sample buffer (96,000,000 bytes: 32-bit samples in\n"
     "this machine's byte order, zero past the samples the library wrote), writes it to\n"
     "FILE and prints the size and the time taken.\n"
     "  --param N   the read parameter of the spectral library's raw read (ReadFLKData),\n"
     "              0 to 4294967295, decimal or 0x hex (default 0); the daemon hands it\n"
     "              on unchanged and gives it no meaning of its own (the simulated\n"
     "              library ignores it)\n"
     "  --out FILE  where the buffer goes; - for standard output (the size and time\n"
     "              then go to standard error), which must not be a terminal\n"},
    {Command::kRangeConfig, "range-config", 0,
     "Usage: veskctl range-config V0 V1 ... V10\n"
     "Passes eleven settings to the range sensor (its library's ControlSettings), by\n"
     "position:\n"
     "  V0-V3    dword_1 dword_2 dword_3 dword_4   32-bit integers\n"
     "  V4-V6    flag_1 flag_2 flag_3              switches: 1 is on, anything else off\n"
     "  V7-V10   dword_5 dword_6 dword_7 dword_8   32-bit integers\n"
     "Each value is decimal (010 is ten) or hex as 0x...; negative ones are decimal.\n"
     "The daemon passes them on as they are; their meaning is the sensor library's.\n"},
    {Command::kDump, "dump", kWatch,
     "Usage: veskctl dump [--watch] [ARGS...]\n"
     "Prints the daemon's state, as the platform's dump tool shows it: open handles with\n"
     "their openers, the sampling state and latest sample of each mode, low power, display,\n"
     "torch and range settings, and the properties it read at start (the daemon's\n"
     "start-up lines name a host's scene, property file and registry directory).\n"
     "With --json: one JSON object.\n"
     "  --watch   redraw it once a second until Ctrl-C, under a line saying when it was\n"
     "            drawn (with --json: one object a line)\n"
     "The daemon's dump takes -h (its own usage; give it after --) and --json; other\n"
     "ARGS are not passed on, and veskctl says so. A busy daemon (it answers \"busy\"\n"
     "while an operation holds it) gives exit status 1; --watch shows it and goes on.\n"},
};

// The command list is written by hand rather than built from kCommands, so the two have to be
// changed together. The blank line at the end separates it from kGlobalHelp.
constexpr char kToolHelp[] =
    "Usage: veskctl COMMAND [ARGS] [OPTIONS]\n"
    "A client of the veskservice daemon (binder service \"veskservice\").\n"
    "\n"
    "Commands:\n"
    "  stream MODE...     print events of modes (or all) as the daemon delivers them\n"
    "  poll MODE          read one event of a mode\n"
    "  torch STATE        tell the light sensor the torch state (on, off, 0 to 255)\n"
    "  flicker-raw        write the flicker sensor's raw buffer to a file\n"
    "  range-config V...  pass eleven settings to the range sensor\n"
    "  dump               print the daemon's state\n"
    "MODE is als, flicker or range. Numbers are decimal: 010 is ten, never eight.\n"
    "\n";

// Starts with a newline because it is joined directly to the end of kGlobalHelp.
constexpr char kExitHelp[] =
    "\n"
    "Exit status, for every command:\n"
    "  0    done; also when the reader of the output went away (veskctl ... | head)\n"
    "  1    failure: the daemon refused (its meaning on stderr), could not be reached,\n"
    "       went away during a stream, or was busy (dump); a file could not be written\n"
    "  2    usage error, also --out - when standard output is a terminal\n"
    "  130  Ctrl-C (SIGINT) ended a stream or dump --watch (143: SIGTERM); a stream's\n"
    "       handles are disabled and closed first, and a second Ctrl-C ends at once\n";

// The match is exact, case included, unlike modes and the torch words: "Stream" is not found and
// gives null.
const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& entry : kCommands) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Null for Command::kNone, which has no row; callers take that to mean the tool as a whole.
const CommandEntry* EntryOf(Command command) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.command == command) return &entry;
  }
  return nullptr;
}

// Decimal, with leading zeros meaning nothing, or (`hex`) "0x" and hex digits.
// Unlike strtoll, no sign or space before the digits is taken, and no octal.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out, bool hex = false) {
  const bool negative = !text.empty() && text[0] == '-';
  // "0x" alone is too short to count as hex and "-0x10" is negative, so both are read as decimal
  // and refused at the 'x'.
  const bool is_hex =
      hex && !negative && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t first = is_hex ? 2 : (negative ? 1 : 0);
  // Stops the empty string (0 >= 0) and a lone "-" (1 >= 1), which have no digits for the loop to
  // refuse.
  if (first >= text.size()) return false;
  for (size_t i = first; i < text.size(); ++i) {
    // The <cctype> functions are undefined for negative values other than EOF, which a plain char
    // can hold for non-ASCII bytes.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_hex ? std::isxdigit(c) == 0 : std::isdigit(c) == 0) return false;
  }
  // strtoll sets errno on overflow but never clears it, so an older error would make a good number
  // fail.
  errno = 0;
  // The fixed base 10 keeps "010" at ten. Base 16 skips the "0x" itself, and the loop has already
  // checked every character, so no end pointer is needed.
  const long long value = std::strtoll(text.c_str(), nullptr, is_hex ? 16 : 10);
  // The range alone would miss an overflow when max is INT64_MAX: 9223372036854775808 comes back
  // as 9223372036854775807 and only errno tells. On failure *out is left as it was.
  if (errno != 0 || value < min || value > max) return false;
  *out = value;
  return true;
}

// Ignores case, and writes *mode only on a match.
bool ParseMode(const std::string& text, Mode* mode) {
  for (Mode m : {Mode::kAls, Mode::kFlicker, Mode::kRange}) {
    if (strcasecmp(text.c_str(), ModeName(m)) == 0) {
      *mode = m;
      return true;
    }
  }
  return false;
}

bool ParseTorch(const std::string& text, int32_t* state) {
  // Zero already is the answer for "off": that word makes the else-if condition false before
  // ParseInt is reached, so nothing else sets it.
  int64_t value = 0;
  if (strcasecmp(text.c_str(), "on") == 0) {
    value = 1;
  } else if (strcasecmp(text.c_str(), "off") != 0 && !ParseInt(text, 0, kTorchStateMax, &value)) {
    return false;
  }
  *state = static_cast<int32_t>(value);
  return true;
}

// Walks the tokens once: options into `args`, the rest into `positional`.
class Parser {
 public:
  // `argv` must begin after the program's name, since the walk starts at index 0 and takes the
  // first plain word as the command. `args` and `error` are borrowed and must outlive the parser.
  Parser(int argc, const char* const* argv, Arguments* args, std::string* error)
      : argc_(argc), argv_(argv), args_(args), error_(error) {}

  // Meant for one call per object, as the collected state is not reset. The first bad token ends
  // the walk, leaving what was stored before it in `args`.
  bool Run() {
    // The index is a member because Value moves it: for "--count 3" it steps onto the "3", and the
    // loop then goes on behind it.
    for (index_ = 0; index_ < argc_; ++index_) {
      const std::string token = argv_[index_];
      // Negative numbers are values (range-config), not options.
      const bool negative_number =
          token.size() > 1 && token[0] == '-' && std::isdigit(static_cast<unsigned char>(token[1]));
      // An empty token also lands here, since token[0] of an empty string is the null character.
      // After "--" everything is positional, even a word that looks like an option or a second
      // "--".
      if (options_ended_ || token == "-" || token[0] != '-' || negative_number) {
        if (!Positional(token)) return false;
      } else if (token == "--") {
        // The marker itself is dropped, so "dump -- -h" leaves just "-h" for the daemon.
        options_ended_ = true;
      } else if (!Option(token)) {
        return false;
      }
    }
    // Help and version need no complete command: "poll --help" passes without a MODE. A bad token
    // anywhere still fails, because the walk has run to its end first.
    return args_->help || args_->version || Finish();
  }

 private:
  // Returns false so that a caller can record the message and leave in one statement.
  bool Fail(const std::string& message) {
    *error_ = message;
    return false;
  }

  // The first positional word selects the command; the later ones are kept in order and judged
  // only in Finish, once all options are known.
  bool Positional(const std::string& token) {
    if (spec_ != nullptr) {
      positional_.push_back(token);
      return true;
    }
    spec_ = FindCommand(token);
    if (spec_ == nullptr) {
      return Fail("unknown command '" + token + "'; see 'veskctl --help' for the commands");
    }
    args_->command = spec_->command;
    return true;
  }

  // The value of the option at index_: after '=' or the next token.
  bool Value(const std::string& name, const std::string& inline_value, bool has_inline,
             std::string* value) {
    // The flag tells "--out=" (an empty value) from "--out" (value in the next token); with '='
    // the next token is not consumed.
    if (has_inline) {
      *value = inline_value;
      return true;
    }
    // The next token is taken whatever it looks like, so "--out -" works and "--count -3" gets the
    // range message rather than an unknown option.
    if (index_ + 1 >= argc_) return Fail("option " + name + " needs a value");
    *value = argv_[++index_];
    return true;
  }

  // Decimal only; --param, which also takes hex, calls ParseInt itself.
  bool Number(const std::string& name, const std::string& text, int64_t min, int64_t max,
              int64_t* out) {
    if (ParseInt(text, min, max, out)) return true;
    return Fail("option " + name + " takes a whole number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not '" + text + "'");
  }

  bool Option(const std::string& token) {
    // Splits at the first '=', so "--out=a=b" has the value "a=b". Without one, substr(0, npos)
    // yields the whole token.
    const size_t eq = token.find('=');
    const std::string name = token.substr(0, eq);
    const bool has_inline = eq != std::string::npos;
    const std::string inline_value = has_inline ? token.substr(eq + 1) : "";
    // The assignment is also the result: it sets the flag and returns true.
    if (name == "-h" || name == "--help") return args_->help = true;
    if (name == "--version") return args_->version = true;
    if (name == "--json") return args_->json = true;
    std::string value;
    int64_t number = 0;
    // Handled before the option bits, as it suits every command and must not reach the check in
    // Finish.
    if (name == "--wait") {
      if (!Value(name, inline_value, has_inline, &value) ||
          !Number(name, value, 0, 3600, &number)) {
        return false;
      }
      args_->wait_seconds = static_cast<int>(number);
      return true;
    }
    unsigned option = 0;
    if (name == "--period") option = kPeriod;
    if (name == "--count") option = kCount;
    if (name == "--low-power") option = kLowPower;
    if (name == "--no-enable") option = kNoEnable;
    if (name == "--timeout") option = kTimeout;
    if (name == "--param") option = kParam;
    if (name == "--out") option = kOut;
    if (name == "--grid") option = kGrid;
    if (name == "--watch") option = kWatch;
    if (option == 0) return Fail("unknown option " + name + "; see 'veskctl --help'");
    // Recorded even when the command is not known yet; Finish compares the whole set once it is.
    seen_options_ |= option;
    // Keeps only the first misplaced name for the message. An option seen before the command
    // cannot be judged here, so it leaves no name.
    if (spec_ != nullptr && (spec_->options & option) == 0 && stray_.empty()) stray_ = name;
    // The switches return before Value is called, so in "--grid range" the word "range" stays a
    // MODE instead of being swallowed.
    if (option == kLowPower) {
      args_->low_power = true;
      return true;
    }
    if (option == kNoEnable) {
      args_->enable = false;
      return true;
    }
    if (option == kGrid) {
      args_->grid = true;
      return true;
    }
    if (option == kWatch) {
      args_->watch = true;
      return true;
    }
    // From here on the option needs a value. Given twice, the later one overwrites the earlier.
    if (!Value(name, inline_value, has_inline, &value)) return false;
    switch (option) {
      case kPeriod:
        // The upper limit is one hour, which fits the int32 it is stored in. Zero is refused,
        // whereas --timeout allows it.
        if (!Number(name, value, 1, 3600000, &number)) return false;
        args_->period_ms = static_cast<int32_t>(number);
        return true;
      case kCount:
        if (!Number(name, value, 1, INT64_MAX, &number)) return false;
        args_->count = number;
        return true;
      case kTimeout:
        if (!Number(name, value, 0, 3600000, &number)) return false;
        args_->timeout_ms = static_cast<int>(number);
        return true;
      // The bits are kept, not the sign: 4294967295 is stored as -1.
      case kParam:
        if (!ParseInt(value, 0, UINT32_MAX, &number, /*hex=*/true)) {
          return Fail(
              "option --param takes a whole number from 0 to 4294967295 (or 0x hex), "
              "not '" +
              value + "'");
        }
        // The interface carries it as int32; the sensor reads it unsigned.
        args_->read_param = static_cast<int32_t>(static_cast<uint32_t>(number));
        return true;
      // Only --out is left here: switches have returned and unknown names were refused.
      default:
        // An empty path later stands for an --out that was never given, so an empty value is
        // refused here with its own message.
        if (value.empty()) return Fail("option --out needs a file name");
        args_->out_path = value;
        return true;
    }
  }

  bool Finish() {
    if (spec_ == nullptr) return Fail("no command given; see 'veskctl --help'");
    // Leaves the bits the command does not take. For "poll --count 5", poll accepts 1 + 8 + 16 +
    // 128 = 153 and kCount is 2, so 2 remains and the command is refused.
    if ((seen_options_ & ~spec_->options) != 0) {
      if (stray_.empty()) stray_ = "given";  // an option seen before the command
      return Fail("option " + stray_ + " does not apply to '" + spec_->name + "'; see 'veskctl " +
                  spec_->name + " --help'");
    }
    switch (spec_->command) {
      case Command::kStream:
      case Command::kPoll:
        return FinishMode();
      case Command::kTorch:
        return FinishTorch();
      case Command::kFlickerRaw:
        return FinishFlickerRaw();
      case Command::kRangeConfig:
        return FinishRangeConfig();
      case Command::kDump:
        // Passed on unchecked and in order, including words such as "-h" that followed "--".
        args_->dump_args = positional_;
        return true;
      // No table row carries this value, so a command found by name never leads here.
      case Command::kNone:
        break;
    }
    return false;
  }

  // Serves stream and poll, which differ in how many MODEs they take and in whether "all" is a
  // word they know.
  bool FinishMode() {
    const bool stream = spec_->command == Command::kStream;
    const std::string usage =
        std::string("; usage: veskctl ") + spec_->name + (stream ? " MODE... or all" : " MODE");
    if (positional_.empty() || (!stream && positional_.size() > 1)) {
      return Fail(std::string(stream ? "give one or more MODEs" : "give one MODE") +
                  ": als, flicker or range" + usage);
    }
    // Only the first word is compared: "als all" goes on to the loop, where "all" is refused as an
    // unknown mode, and so is "poll all".
    if (stream && strcasecmp(positional_[0].c_str(), "all") == 0) {
      if (positional_.size() > 1) return Fail("'all' stands alone" + usage);
      args_->all_modes = true;
      args_->modes = {Mode::kAls, Mode::kFlicker, Mode::kRange};
    }
    // Skipped for "all", whose modes are already filled in.
    for (size_t i = 0; !args_->all_modes && i < positional_.size(); ++i) {
      Mode mode;
      if (!ParseMode(positional_[i], &mode)) {
        return Fail("unknown mode '" + positional_[i] + "': use als, flicker or range" +
                    (stream ? " (or all)" : ""));
      }
      // Compares parsed modes rather than text, so the same mode in another letter case is caught
      // too.
      for (Mode seen : args_->modes) {
        if (seen == mode) return Fail(std::string("mode ") + ModeName(mode) + " is given twice");
      }
      args_->modes.push_back(mode);
    }
    // There is at least one mode by now: "all" gave three, and otherwise an empty list was refused
    // above.
    args_->mode = args_->modes[0];
    bool has_light = false;
    bool has_range = false;
    // The conditional yields one of the two variables itself, so the assignment sets whichever
    // flag fits the mode.
    for (Mode mode : args_->modes) (mode == Mode::kRange ? has_range : has_light) = true;
    // One fitting mode is enough: "stream range als --low-power" passes, "stream range
    // --low-power" does not.
    if (args_->low_power && !has_light) return Fail("--low-power applies to als and flicker only");
    if (args_->grid && !has_range) return Fail("--grid applies to range only");
    return true;
  }

  bool FinishTorch() {
    if (positional_.size() != 1) return Fail("give one STATE; usage: veskctl torch on|off|N");
    if (ParseTorch(positional_[0], &args_->torch_state)) return true;
    return Fail("torch STATE is on, off or a number from 0 to " + std::to_string(kTorchStateMax) +
                " (the sensor takes 8 bits), not '" + positional_[0] + "'");
  }

  bool FinishFlickerRaw() {
    if (!positional_.empty()) return Fail("flicker-raw takes no arguments besides its options");
    // Empty can only mean that the option was not given, as Option refuses an empty name.
    if (args_->out_path.empty())
      return Fail("flicker-raw needs --out FILE (- for standard output)");
    return true;
  }

  bool FinishRangeConfig() {
    // The 11 in the message is written out, so it has to change along with kRangeConfigValues.
    if (positional_.size() != kRangeConfigValues) {
      return Fail("range-config takes exactly 11 values (got " +
                  std::to_string(positional_.size()) + ")");
    }
    for (size_t i = 0; i < positional_.size(); ++i) {
      // Filled by whichever of the two attempts succeeds. The second also reads plain decimal, so
      // 4294967295 gives -1 just as 0xffffffff does.
      int64_t value;
      // Hex gives the 32 bits as they are: 0xffffffff is -1.
      if (!ParseInt(positional_[i], INT32_MIN, INT32_MAX, &value) &&
          !ParseInt(positional_[i], 0, UINT32_MAX, &value, /*hex=*/true)) {
        return Fail("range-config value V" + std::to_string(i) + " (" + RangeFieldName(i) + ") '" +
                    positional_[i] + "' is not a 32-bit whole number (decimal, or hex as 0x...)");
      }
      // Going through uint32_t keeps the low 32 bits for both ranges: 0x80000000 becomes
      // -2147483648, and -5 stays -5.
      args_->range_values.push_back(static_cast<int32_t>(static_cast<uint32_t>(value)));
    }
    return true;
  }

  const int argc_;
  const char* const* const argv_;
  Arguments* const args_;
  std::string* const error_;
  // The token being read; moved by both Run and Value.
  int index_ = 0;
  bool options_ended_ = false;
  // Null until the command word has been read, which is how Positional tells that word from the
  // arguments after it.
  const CommandEntry* spec_ = nullptr;
  // Every command option met so far, fitting or not; the global ones never appear.
  unsigned seen_options_ = 0;
  std::string stray_;  // the first option seen that the command does not take
  // The words after the command's name, without the name itself.
  std::vector<std::string> positional_;
};

}  // namespace

// Starts from defaults, so nothing carries over from an earlier use of `args`. After a false
// result `args` may be half filled; `error` is written only on failure.
bool ParseArguments(int argc, const char* const* argv, Arguments* args, std::string* error) {
  *args = Arguments();
  return Parser(argc, argv, args, error).Run();
}

// For use after a successful parse. Only flicker-raw with "-" on a terminal is refused; a file
// name or a redirected output passes.
bool CheckOutputTarget(const Arguments& args, bool stdout_is_terminal, std::string* error) {
  if (args.command != Command::kFlickerRaw || args.out_path != kStandardOutput ||
      !stdout_is_terminal) {
    return true;
  }
  *error =
      "--out - writes binary data, and standard output is a terminal; redirect it "
      "(> FILE, | PROGRAM) or give --out FILE";
  return false;
}

// Command::kNone gives the tool's own help with the command list.
std::string HelpText(Command command) {
  const CommandEntry* entry = EntryOf(command);
  if (entry == nullptr) return std::string(kToolHelp) + kGlobalHelp + kExitHelp;
  return std::string(entry->help) + "\n" + kGlobalHelp + kExitHelp;
}

std::string VersionText() { return std::string("veskctl ") + VESKCTL_VERSION + "\n"; }

// The result points to static text, so the caller need not copy or free it; without a table row it
// is the tool's name.
const char* CommandName(Command command) {
  const CommandEntry* entry = EntryOf(command);
  return entry == nullptr ? "veskctl" : entry->name;
}

}  // namespace veskctl
