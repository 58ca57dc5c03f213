/*
 * Checks the logger along two routes: records read back in the process through LogCapture, and the
 * bytes that arrive on stderr. The stderr tests compare output with regular expressions or
 * substrings, since date, time, pid and tid differ on each run. The filter tests set
 * ANDROID_LOG_TAGS and then log from a death-test child, whose exit status and stderr are what
 * gets judged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <stdlib.h>

#include <regex>
#include <thread>

namespace vesk::host {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

TEST(LogPrint, CapturesPriorityTagAndFormattedText) {
  LogCapture logs;
  EXPECT_EQ(1, __android_log_print(ANDROID_LOG_DEBUG, "veskservice", "%s invalid handle %d",
                                   "DisableInternal", 42));
  std::vector<LogRecord> records = logs.Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(ANDROID_LOG_DEBUG, records[0].priority);
  EXPECT_EQ("veskservice", records[0].tag);
  EXPECT_EQ("DisableInternal invalid handle 42", records[0].text);
}

TEST(LogCapture, KeepsTheTextAsLogged) {
  LogCapture logs;
  __android_log_write(ANDROID_LOG_INFO, "t", "On\n");
  EXPECT_TRUE(logs.Contains(ANDROID_LOG_INFO, "t", "On\n"));
}

// The record may arrive before or after WaitFor starts, and both orders must pass. The final call
// names a text that is not logged, so it gets a 1 ms timeout to keep the test short.
TEST(LogCapture, WaitsForARecordFromAnotherThread) {
  LogCapture logs;
  std::thread writer([] { __android_log_print(ANDROID_LOG_ERROR, "t", "late %d", 7); });
  EXPECT_TRUE(logs.WaitFor(ANDROID_LOG_ERROR, "t", "late 7"));
  writer.join();
  EXPECT_FALSE(logs.WaitFor(ANDROID_LOG_ERROR, "t", "never", std::chrono::milliseconds(1)));
}

// The threadtime prefix: "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : ".
std::string Prefix(char priority, const std::string& tag) {
  // The tag goes into the expression unescaped, so it must hold no regex metacharacters. The " *:
  // " part accepts a tag padded with spaces before the colon.
  return R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ )" + std::string(1, priority) + " " + tag +
         " *: ";
}

TEST(LogStderr, ThreadtimeLinesAsLogcatShowsThem) {
  struct Case {
    int priority;
    const char* text;
    std::string lines;  // a regular expression for all of stderr
  };
  const Case cases[] = {
      {ANDROID_LOG_INFO, "hello 1", Prefix('I', "veskservice") + "hello 1\n"},
      {ANDROID_LOG_DEBUG, "debug too", Prefix('D', "veskservice") + "debug too\n"},
      // A trailing line feed ends the line; no blank line follows.
      {ANDROID_LOG_INFO, "On\n", Prefix('I', "veskservice") + "On\n"},
      // Each line of a text has its own prefix.
      {ANDROID_LOG_WARN, "a\n\nb",
       Prefix('W', "veskservice") + "a\n" + Prefix('W', "veskservice") + "\n" +
           Prefix('W', "veskservice") + "b\n"},
  };
  { LogCapture logs; }  // and a capture's end restores stderr
  // regex_match has to consume the whole output, so an extra blank line or a missing prefix fails
  // the case. For "a\n\nb" that means three prefixed lines, the middle one with no text after its
  // prefix.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    __android_log_write(c.priority, "veskservice", c.text);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(out, std::regex(c.lines))) << c.text << " gave:\n" << out;
  }
}

// ANDROID_LOG_TAGS is read before main: each case runs in a fresh process.
class LogTagsTest : public testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs the binary: a fresh start
  }
  // The variable belongs to the whole process, so without this the last case's filter would be
  // inherited by children of later tests.
  void TearDown() override {
    unsetenv("ANDROID_LOG_TAGS");
    GTEST_FLAG_SET(death_test_style, style_);
  }

 private:
  std::string style_;
};

// Two priorities under one tag and a second tag let a case tell a priority threshold from a tag
// rule. _exit ends the child with the status the tests expect, without running exit handlers.
void LogThree() {
  __android_log_write(ANDROID_LOG_DEBUG, "veskservice", "service debug");
  __android_log_write(ANDROID_LOG_WARN, "veskservice", "service warn");
  __android_log_write(ANDROID_LOG_INFO, "apex_update_listener", "listener info");
  _exit(0);
}

TEST_F(LogTagsTest, FiltersStderrAsLogcatDoes) {
  struct Case {
    const char* tags;
    bool debug, warn, listener;
  };
  // In "veskservice:W *:S" the debug record falls below W, the warning passes, and the listener
  // has no rule of its own, so *:S hides it. With only "apex_update_listener:S", veskservice
  // matches no rule and stays visible.
  const Case cases[] = {
      {"", true, true, true},
      {"*:I", false, true, true},
      {"veskservice:W *:S", false, true, false},
      {"apex_update_listener:S", true, true, false},
      {"*:S veskservice", true, true, false},  // a tag alone is tag:V
  };
  for (const Case& c : cases) {
    // Must come before EXPECT_EXIT, because the child inherits the environment as it is when the
    // child is started.
    setenv("ANDROID_LOG_TAGS", c.tags, 1);
    // HasSubstr and Not(HasSubstr) have different types, so both arms are converted to one Matcher
    // type for the conditional to compile.
    auto shown = [](bool show, const char* text) {
      return show ? testing::Matcher<const std::string&>(HasSubstr(text))
                  : testing::Matcher<const std::string&>(Not(HasSubstr(text)));
    };
    EXPECT_EXIT(LogThree(), testing::ExitedWithCode(0),
                AllOf(shown(c.debug, " D veskservice: service debug\n"),
                      shown(c.warn, " W veskservice: service warn\n"),
                      shown(c.listener, " I apex_update_listener: listener info\n")))
        << "ANDROID_LOG_TAGS=" << c.tags;
  }
}

// A malformed rule anywhere drops the whole filter, the rules before it too:
// every record is shown, as the warning says.
TEST_F(LogTagsTest, MalformedFilterShowsEverythingAndSaysSo) {
  // The second and third filters start with valid rules that would hide expected lines:
  // "veskservice:S" the debug record, "*:S" the listener's. Seeing those lines proves that the
  // earlier rules were dropped as well.
  for (const char* tags : {"veskservice:Q", "veskservice:S x:Q", "*:S veskservice:W x:Q"}) {
    setenv("ANDROID_LOG_TAGS", tags, 1);
    EXPECT_EXIT(LogThree(), testing::ExitedWithCode(0),
                AllOf(HasSubstr(" W vesk_host_log: ANDROID_LOG_TAGS \"" + std::string(tags) +
                                "\" is not a filter"),
                      HasSubstr("; showing every record\n"),
                      HasSubstr(" D veskservice: service debug\n"),
                      HasSubstr(" I apex_update_listener: listener info\n")))
        << "ANDROID_LOG_TAGS=" << tags;
  }
}

// The inner scope ends the capture before the FATAL record is written, so that record takes the
// stderr route and must be hidden by *:S. A capture that missed its record exits with 1, which
// fails the expected status of 0.
TEST_F(LogTagsTest, CaptureSeesWhatStderrHides) {
  setenv("ANDROID_LOG_TAGS", "*:S", 1);
  EXPECT_EXIT(
      {
        {
          LogCapture logs;
          __android_log_write(ANDROID_LOG_DEBUG, "veskservice", "captured");
          if (!logs.Contains(ANDROID_LOG_DEBUG, "veskservice", "captured")) _exit(1);
        }
        __android_log_write(ANDROID_LOG_FATAL, "veskservice", "hidden");
        _exit(0);
      },
      testing::ExitedWithCode(0), Not(HasSubstr("veskservice")));
}

}  // namespace
}  // namespace vesk::host
