// veskplot on the bundled 100 Hz flicker scene: as a trace, and as a raw
// capture that the daemon takes through the simulated sensors while it plays
// that scene; and its refusals of what it cannot read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "processes.h"

namespace {

using vesk::e2e::CountText;
using vesk::e2e::ReadFile;
using vesk::e2e::Result;
using vesk::e2e::RunToEnd;
using vesk::e2e::StartDaemon;
using vesk::e2e::TestDirectory;

// Starts the veskplot program for each case and judges it by its exit status, its two output
// streams and the files it leaves. Plot puts the program in front of the arguments, and each test
// works in a TestDirectory of its own. The trace tests read bundled scenes directly. The capture
// test first starts the daemon on the flicker scene and lets veskctl write the raw file, so the
// daemon must be up before veskctl runs, and veskctl done before veskplot reads.
const std::string kFlickerScene = std::string(VESK_SCENES_DIR) + "/flicker_100hz.jsonl";

// Compares the eight-byte signature that PNG files begin with. rfind at position 0 matches only at
// the start, so an empty or shorter file gives false.
bool IsPng(const std::filesystem::path& path) {
  return ReadFile(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

Result Plot(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
  std::vector<std::string> argv = {VESK_PLOT};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, scratch);
}

TEST(VeskplotTrace, ReportsTheSceneFlickerAndWritesAPng) {
  TestDirectory dir;
  const std::filesystem::path png = dir.path() / "trace.png";
  const Result result = Plot({"trace", kFlickerScene, "-o", png}, dir.path());
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ(1u, CountText(result.out, "dominant flicker frequency: 100 Hz")) << result.out;
  EXPECT_EQ(1u, CountText(result.out, "flicker: 20 readings")) << result.out;
  EXPECT_EQ(1u, CountText(result.out, "als: 4 readings")) << result.out;
  EXPECT_TRUE(IsPng(png));

  // A trace is what a file holds, whatever its name.
  const std::filesystem::path named = dir.path() / "flicker.txt";
  std::filesystem::copy_file(kFlickerScene, named);
  const Result renamed = Plot({"trace", named, "-o", png}, dir.path());
  ASSERT_EQ(0, renamed.status) << renamed.err;
  EXPECT_EQ(1u, CountText(renamed.out, "dominant flicker frequency: 100 Hz")) << renamed.out;

  // Several traces are read as one, as one stream per mode would be.
  const Result both = Plot(
      {"trace", kFlickerScene, std::string(VESK_SCENES_DIR) + "/dim_light_fall.jsonl", "-o", png},
      dir.path());
  ASSERT_EQ(0, both.status) << both.err;
  // The flicker scene has 4 als readings, so the other 17 come from the second file, which must
  // not shift the dominant frequency checked next.
  EXPECT_EQ(1u, CountText(both.out, "als: 21 readings")) << both.out;
  EXPECT_EQ(1u, CountText(both.out, "dominant flicker frequency: 100 Hz")) << both.out;
}

TEST(VeskplotCapture, FindsTheFlickerInTheCapturedSamplesAtTheirRate) {
  TestDirectory dir;
  veskservice::testing::DaemonOptions options;
  options.scene = kFlickerScene;
  const auto daemon = StartDaemon(options);
  ASSERT_NE(daemon, nullptr);
  const std::filesystem::path raw = dir.path() / "flicker.raw";
  const Result capture =
      RunToEnd({VESK_CTL, "--wait", "60", "flicker-raw", "--param", "0", "--out", raw}, dir.path());
  // The daemon's log joins the message, since the cause of a refused capture may lie on that side.
  ASSERT_EQ(0, capture.status) << capture.err << daemon->LogText();

  struct Case {
    std::vector<std::string> rate;
    std::string frequency;
    std::string sample_rate;
    std::string shown;  // a few harmonics above the dominant frequency, not the whole band
  };
  // The frequency scales with the rate assumed: 100 Hz at 8000 becomes 100 * 16000 / 8000 = 200
  // Hz, and the upper edge of the spectrum moves from 550 to 1100 Hz with it.
  const Case cases[] = {
      {{},
       "dominant frequency: 100.0 Hz",
       "sample rate: 8000 Hz (the host's simulated",
       "spectrum shown up to 550 Hz"},
      // The same samples taken twice as fast: twice the frequency.
      {{"--rate", "16000"},
       "dominant frequency: 200.0 Hz",
       "sample rate: 16000 Hz (given by",
       "spectrum shown up to 1100 Hz"},
  };
  int picture = 0;
  for (const Case& c : cases) {
    // Each row has a file name of its own, so IsPng cannot be satisfied by the picture from the
    // row before.
    const std::filesystem::path png = dir.path() / ("capture" + std::to_string(++picture) + ".png");
    std::vector<std::string> args = {"capture", raw, "-o", png};
    args.insert(args.end(), c.rate.begin(), c.rate.end());
    const Result result = Plot(args, dir.path());
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(1u, CountText(result.out, c.frequency)) << result.out;
    EXPECT_EQ(1u, CountText(result.out, c.sample_rate)) << result.out;
    EXPECT_EQ(1u, CountText(result.out, c.shown)) << result.out;
    // One second of samples; the rest of the 96,000,000 bytes is padding.
    EXPECT_EQ(1u, CountText(result.out, "captured samples: 8000 of the buffer's 24000000"))
        << result.out;
    EXPECT_TRUE(IsPng(png)) << c.frequency;
  }
}

TEST(VeskplotInputs, RefusesWhatItCannotReadWithOneLine) {
  TestDirectory dir;
  const std::filesystem::path input = dir.path() / "input";
  struct Case {
    std::string command;
    std::string content;
    std::vector<std::string> extra;
    // In these rows 1 means that the content could not be used, and 2 that the command line was
    // wrong, which includes giving a file to the wrong command.
    int status;
    std::string says;
    bool one_line = true;  // the line that says it, and nothing else
  };
  const std::string als = "{\"mode\":\"als\",\"timestamp\":1,\"values\":[1,2]}\n";
  // The length is given because a string built from the bare literal would end at the first zero
  // byte, after two of the eight.
  const std::string samples("\x10\x27\0\0\x20\x4e\0\0", 8);
  const Case cases[] = {
      {"capture", std::string(4096, '\0'), {}, 1, "no captured samples (all 1024 are zero)"},
      {"capture", "1234567", {}, 1, "7 bytes is not a whole number of 32-bit samples"},
      {"capture", "\x01\x02\x03\x04", {"--rate", "0"}, 2, "'0' is not a sample rate", false},
      // The wrong command for what the file holds: the right one is named.
      {"capture",
       "# veskctl --json stream als\n" + als,
       {},
       2,
       "is a trace (JSON lines), not a raw capture; plot it with: veskplot trace"},
      {"trace",
       samples,
       {},
       2,
       "holds binary data, not a trace (JSON lines); for a raw flicker capture use: veskplot "
       "capture"},
      {"trace", "# a comment\n{\"mode\":\"als\",\n", {}, 1, "line 2: not JSON"},
      {"trace",
       "{\"mode\":\"sonar\",\"timestamp\":1,\"values\":[]}\n",
       {},
       1,
       "line 1: unknown mode 'sonar'"},
      {"trace",
       "{\"mode\":\"als\",\"timestamp\":1,\"values\":[\"4O\"]}\n",
       {},
       1,
       "line 1: a reading needs a timestamp and values, all numbers"},
      {"trace", "# only a comment\n", {}, 1, "no readings"},
  };
  for (const Case& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before veskplot opens it; trunc clears what the row before wrote.
    std::ofstream(input, std::ios::binary | std::ios::trunc) << c.content;
    std::vector<std::string> args = {c.command, input, "-o", dir.path() / "out.png"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result result = Plot(args, dir.path());
    EXPECT_EQ(c.status, result.status) << c.says << ": " << result.err;
    EXPECT_EQ(1u, CountText(result.err, c.says)) << result.err;
    if (c.one_line) {
      EXPECT_EQ(1u, CountText(result.err, "\n")) << result.err;
    }
    // A refused input must leave no picture behind, not even an empty one. The rows share this
    // name, so one stray file fails the later rows as well.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.png")) << c.says;
  }
  // A file that is not there: one line naming it, not Python's error.
  const std::filesystem::path gone = dir.path() / "gone";
  for (const char* command : {"trace", "capture"}) {
    const Result missing = Plot({command, gone, "-o", dir.path() / "out.png"}, dir.path());
    EXPECT_EQ(1, missing.status) << command;
    EXPECT_EQ(missing.err,
              "veskplot: cannot read " + gone.string() + ": No such file or directory\n");
  }
  // The input is good here and the folder for the output does not exist, so the failure comes from
  // writing. The status is 1, as for an input that cannot be read.
  const Result unwritable =
      Plot({"trace", kFlickerScene, "-o", (gone / "out.png").string()}, dir.path());
  EXPECT_EQ(1, unwritable.status);
  EXPECT_EQ(unwritable.err, "veskplot: cannot write " + (gone / "out.png").string() +
                                ": No such file or directory\n");
}

// Without -o the picture goes beside the input, perhaps over an earlier one:
// the last line says where, and what it replaced.
TEST(VeskplotCommandLine, SaysWhereItWroteAndWhatItReplaced) {
  TestDirectory dir;
  const std::filesystem::path trace = dir.path() / "flicker.jsonl";
  // A copy, because without -o the picture is written next to the input, which would otherwise be
  // the folder of bundled scenes.
  std::filesystem::copy_file(kFlickerScene, trace);
  const std::string png = (dir.path() / "flicker.png").string();
  const std::string by_default = "no -o given: the input's name with .png";
  // The order counts: the first run finds no picture, and the other two find the one written
  // before them.
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{"trace", trace}, "wrote " + png + " (" + by_default + ")\n"},
      {{"trace", trace}, "wrote " + png + " (" + by_default + "; over the file that was there)\n"},
      {{"trace", trace, "-o", png}, "wrote " + png + " (over the file that was there)\n"},
  };
  for (const auto& [args, last_line] : runs) {
    const Result result = Plot(args, dir.path());
    ASSERT_EQ(0, result.status) << result.err;
    // If "\nwrote " is not found, npos + 1 wraps to 0 and the whole output is compared, instead of
    // substr throwing. Since last_line ends in a newline, nothing may follow it.
    EXPECT_EQ(result.out.substr(result.out.rfind("\nwrote ") + 1), last_line) << result.out;
    EXPECT_TRUE(IsPng(png));
  }
}

TEST(VeskplotCommandLine, VersionIsTheProjects) {
  TestDirectory dir;
  const Result result = Plot({"--version"}, dir.path());
  EXPECT_EQ(0, result.status) << result.err;
  // The whole output is compared, so --version may print this one line and nothing else on
  // standard output.
  EXPECT_EQ(std::string("veskplot ") + VESK_VERSION + "\n", result.out);
}

}  // namespace
