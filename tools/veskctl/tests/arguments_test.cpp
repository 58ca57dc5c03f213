// veskctl's command line, as a table of command lines and what they give.
#include "arguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace veskctl {
namespace {

// Runs whole command lines through ParseArguments and compares the Arguments or the error text
// that come out. Split cuts a line into words at white space, with no quoting, and Parse hands
// them on without a program name in front, so the first word is already the command or an option.
// A row of the accept table carries a check to run on the parsed result, a row of the refuse table
// the exact error text. The last two tests cover CheckOutputTarget, which judges a parsed result,
// and the help and version texts.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The pointers in argv point into words, which is gone once this returns, and the callers read
// args afterwards, so whatever ParseArguments stores must be a copy. An empty line gives a count
// of 0, the case behind "no command given".
bool Parse(const std::string& line, Arguments* args, std::string* error) {
  std::vector<std::string> words = Split(line);
  // Unlike the argv of main, there is no null pointer after the last word, so the parser has to go
  // by the count.
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  return ParseArguments(static_cast<int>(argv.size()), argv.data(), args, error);
}

struct Accepted {
  const char* line;
  std::function<void(const Arguments&)> check;
};

TEST(ParseArguments, AcceptsEachCommandWithItsOptions) {
  const Accepted cases[] = {
      {"stream als --period 100 --count 5",
       [](const Arguments& a) {
         EXPECT_EQ(a.command, Command::kStream);
         EXPECT_EQ(a.mode, Mode::kAls);
         EXPECT_EQ(a.period_ms, 100);
         EXPECT_EQ(a.count, 5);
         EXPECT_FALSE(a.json);
       }},
      {"--json --wait 3 stream RANGE --period=50",
       [](const Arguments& a) {
         // Options of the tool as a whole stand before the command here, the mode is matched in
         // capitals too, and --period=50 works like --period 50.
         EXPECT_TRUE(a.json);
         EXPECT_EQ(a.wait_seconds, 3);
         EXPECT_EQ(a.mode, Mode::kRange);
         EXPECT_EQ(a.period_ms, 50);
         EXPECT_EQ(a.count, -1);  // until Ctrl-C
       }},
      {"stream flicker --low-power", [](const Arguments& a) { EXPECT_TRUE(a.low_power); }},
      {"poll range --no-enable --timeout 0",
       [](const Arguments& a) {
         EXPECT_EQ(a.command, Command::kPoll);
         EXPECT_FALSE(a.enable);
         EXPECT_EQ(a.timeout_ms, 0);
       }},
      {"poll als", [](const Arguments& a) { EXPECT_TRUE(a.enable); }},
      {"torch on", [](const Arguments& a) { EXPECT_EQ(a.torch_state, 1); }},
      {"torch OFF", [](const Arguments& a) { EXPECT_EQ(a.torch_state, 0); }},
      {"torch 255", [](const Arguments& a) { EXPECT_EQ(a.torch_state, 255); }},
      {"poll range --grid", [](const Arguments& a) { EXPECT_TRUE(a.grid); }},
      {"flicker-raw --param 0 --out -",
       [](const Arguments& a) { EXPECT_EQ(a.out_path, kStandardOutput); }},
      {"--version", [](const Arguments& a) { EXPECT_TRUE(a.version); }},
      {"flicker-raw --param 4294967295 --out /tmp/raw.bin",
       [](const Arguments& a) {
         EXPECT_EQ(a.read_param, -1);  // the same 32 bits
         EXPECT_EQ(a.out_path, "/tmp/raw.bin");
       }},
      // Decimal, never octal; hex only with 0x, as the 32 bits.
      {"range-config 1 2 3 4 1 0 2 -8 010 0xffffffff 0x10",
       [](const Arguments& a) {
         // A word that begins with a dash still counts as a value here: -8 is the eighth number,
         // not an option. 010 gives 10, and 0xffffffff, all 32 bits set, gives -1 in an int32_t.
         EXPECT_EQ(a.range_values, (std::vector<int32_t>{1, 2, 3, 4, 1, 0, 2, -8, 10, -1, 16}));
       }},
      {"torch 010", [](const Arguments& a) { EXPECT_EQ(a.torch_state, 10); }},
      {"stream als --period 010 --count 08",
       [](const Arguments& a) {
         // Read as octal, 010 would be 8 and 08 would not be a number at all, so these two show
         // that leading zeros change nothing.
         EXPECT_EQ(a.period_ms, 10);
         EXPECT_EQ(a.count, 8);
       }},
      {"flicker-raw --param 0x10 --out f", [](const Arguments& a) { EXPECT_EQ(a.read_param, 16); }},
      // The simulated library ignores it: nobody need give it.
      {"flicker-raw --out f", [](const Arguments& a) { EXPECT_EQ(a.read_param, 0); }},
      {"stream range als --grid",
       [](const Arguments& a) {
         EXPECT_EQ(a.modes, (std::vector<Mode>{Mode::kRange, Mode::kAls}));
         EXPECT_FALSE(a.all_modes);
         EXPECT_TRUE(a.grid);
       }},
      {"stream ALL --low-power",
       [](const Arguments& a) {
         // 'all' brings range with it, yet --low-power passes: one chosen mode that can use the
         // option is enough, whereas "stream range --low-power" is refused below.
         EXPECT_EQ(a.modes, (std::vector<Mode>{Mode::kAls, Mode::kFlicker, Mode::kRange}));
         EXPECT_TRUE(a.all_modes);
       }},
      {"stream flicker range --low-power", [](const Arguments& a) { EXPECT_TRUE(a.low_power); }},
      {"dump -- -a --b",
       [](const Arguments& a) {
         EXPECT_EQ(a.dump_args, (std::vector<std::string>{"-a", "--b"}));
       }},
      {"dump", [](const Arguments& a) { EXPECT_TRUE(a.dump_args.empty()); }},
      {"stream --help",
       [](const Arguments& a) {
         // A bare "stream" is refused for want of a MODE, so --help has to lift that demand. The
         // command is still recorded, so that its own help can be chosen.
         EXPECT_TRUE(a.help);
         EXPECT_EQ(a.command, Command::kStream);
       }},
      {"--help",
       [](const Arguments& a) {
         EXPECT_TRUE(a.help);
         EXPECT_EQ(a.command, Command::kNone);
       }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.line);
    // Fresh for each row, so a check such as count == -1 sees the default and not what an earlier
    // row left behind.
    Arguments args;
    std::string error;
    // Ends the whole test at the first line that does not parse, since the check would then look
    // at an args that may be half filled.
    ASSERT_TRUE(Parse(c.line, &args, &error)) << error;
    c.check(args);
  }
}

// Full texts are compared, so a change of wording in the parser must be made here too. Limits are
// probed one step outside: 256 for torch, 0 for --period, 4294967296 for a 32-bit value. Torch and
// --period refuse the 0x10 that range-config and --param accept. The V numbers in range-config
// errors count from zero: the third word 'x' is V2, the eleventh V10.
TEST(ParseArguments, RefusesWithALineThatSaysWhatToTry) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no command given; see 'veskctl --help'"},
      {"frobnicate", "unknown command 'frobnicate'; see 'veskctl --help' for the commands"},
      {"stream",
       "give one or more MODEs: als, flicker or range; usage: veskctl stream MODE... or all"},
      {"poll lux", "unknown mode 'lux': use als, flicker or range"},
      {"stream als lux", "unknown mode 'lux': use als, flicker or range (or all)"},
      {"poll als flicker", "give one MODE: als, flicker or range; usage: veskctl poll MODE"},
      {"poll all", "unknown mode 'all': use als, flicker or range"},
      {"stream all range", "'all' stands alone; usage: veskctl stream MODE... or all"},
      {"stream als range als", "mode als is given twice"},
      {"stream flicker als --grid", "--grid applies to range only"},
      {"stream range --low-power", "--low-power applies to als and flicker only"},
      {"poll als --count 3", "option --count does not apply to 'poll'; see 'veskctl poll --help'"},
      {"stream als --period 0", "option --period takes a whole number from 1 to 3600000, not '0'"},
      {"stream als --count 2x",
       "option --count takes a whole number from 1 to "
       "9223372036854775807, not '2x'"},
      {"stream als --period", "option --period needs a value"},
      {"stream als --fast", "unknown option --fast; see 'veskctl --help'"},
      {"torch bright",
       "torch STATE is on, off or a number from 0 to 255 (the sensor takes 8 bits), not 'bright'"},
      {"torch 256",
       "torch STATE is on, off or a number from 0 to 255 (the sensor takes 8 bits), not '256'"},
      {"torch -1",
       "torch STATE is on, off or a number from 0 to 255 (the sensor takes 8 bits), not '-1'"},
      {"torch 0x10",
       "torch STATE is on, off or a number from 0 to 255 (the sensor takes 8 bits), not '0x10'"},
      {"torch +5",
       "torch STATE is on, off or a number from 0 to 255 (the sensor takes 8 bits), not '+5'"},
      {"stream als --period 0x10",
       "option --period takes a whole number from 1 to 3600000, not '0x10'"},
      {"stream als --grid", "--grid applies to range only"},
      {"torch", "give one STATE; usage: veskctl torch on|off|N"},
      {"flicker-raw --param 3", "flicker-raw needs --out FILE (- for standard output)"},
      {"flicker-raw --param 1 --out x.bin extra",
       "flicker-raw takes no arguments besides its options"},
      {"range-config 1 2 3 4 5 6 7 8 9 10", "range-config takes exactly 11 values (got 10)"},
      {"range-config 1 2 x 4 5 6 7 8 9 10 11",
       "range-config value V2 (dword_3) 'x' is not a 32-bit whole number (decimal, or hex as "
       "0x...)"},
      {"range-config 1 2 3 4 5 6 7 8 9 10 4294967296",
       "range-config value V10 (dword_8) '4294967296' is not a 32-bit whole number (decimal, or "
       "hex as 0x...)"},
      {"--wait -1 dump", "option --wait takes a whole number from 0 to 3600, not '-1'"},
      {"range-config 1 2 3 4 5 6 7 8 9 10 0x100000000",
       "range-config value V10 (dword_8) '0x100000000' is not a 32-bit whole number (decimal, or "
       "hex as 0x...)"},
      {"flicker-raw --param 0x --out f",
       "option --param takes a whole number from 0 to 4294967295 (or 0x hex), not '0x'"},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    Arguments args;
    std::string error;
    EXPECT_FALSE(Parse(line, &args, &error));
    EXPECT_EQ(error, expected);
  }
}

TEST(CheckOutputTarget, RefusesBinaryDataToATerminalOnly) {
  Arguments args;
  std::string error;
  ASSERT_TRUE(Parse("flicker-raw --param 0 --out -", &args, &error));
  // The caller says whether standard output is a terminal, so both answers can be tried without
  // one; the parser itself has already accepted --out - by this point.
  EXPECT_FALSE(CheckOutputTarget(args, /*stdout_is_terminal=*/true, &error));
  EXPECT_NE(error.find("standard output is a terminal"), std::string::npos) << error;
  EXPECT_TRUE(CheckOutputTarget(args, /*stdout_is_terminal=*/false, &error));
  ASSERT_TRUE(Parse("flicker-raw --param 0 --out raw.bin", &args, &error));
  EXPECT_TRUE(CheckOutputTarget(args, /*stdout_is_terminal=*/true, &error));
}

TEST(HelpText, NamesEveryCommandAndEachCommandsOptions) {
  const std::string tool = HelpText(Command::kNone);
  for (const char* name : {"stream", "poll", "torch", "flicker-raw", "range-config", "dump"}) {
    EXPECT_NE(tool.find(name), std::string::npos) << name;
  }
  EXPECT_NE(HelpText(Command::kStream).find("--low-power"), std::string::npos);
  EXPECT_NE(HelpText(Command::kPoll).find("--no-enable"), std::string::npos);
  EXPECT_NE(HelpText(Command::kDump).find("--json"), std::string::npos);
  // What the values and the parameter mean.
  const std::string range = HelpText(Command::kRangeConfig);
  // Goes through the names by index, so a value added to range-config without its name in the help
  // fails here.
  for (size_t i = 0; i < kRangeConfigValues; ++i) {
    EXPECT_NE(range.find(RangeFieldName(i)), std::string::npos) << i;
  }
  EXPECT_NE(HelpText(Command::kFlickerRaw).find("--param N   the read parameter"),
            std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix check. It also
  // ties the test to a major version of 0.
  EXPECT_EQ(VersionText().rfind("veskctl 0.", 0), 0u);
  // One table of exit codes, in every help.
  for (Command command : {Command::kNone, Command::kStream, Command::kTorch}) {
    const std::string help = HelpText(command);
    // The two blanks on each side keep a code from matching inside a longer number: 1 is not found
    // in the line for 130.
    for (const char* code : {"  0  ", "  1  ", "  2  ", "  130  "}) {
      EXPECT_NE(help.find(code), std::string::npos) << code;
    }
  }
  EXPECT_NE(HelpText(Command::kTorch).find("010 is ten"), std::string::npos);
}

}  // namespace
}  // namespace veskctl
