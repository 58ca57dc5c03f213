/*
 * Drives the Android log calls and reads back what they produce. While a LogCapture is in scope,
 * the tests find each record through it by priority, tag and formatted text, and a refused write
 * leaves no record. Once the capture has gone out of scope, the same print call has to reach
 * stderr again as a threadtime line.
 */
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>

#include <thread>

namespace vesk::host {
namespace {

TEST(LogPrint, CapturesPriorityTagAndFormattedText) {
  LogCapture logs;
  EXPECT_EQ(1, __android_log_print(ANDROID_LOG_WARN, "veskservice", "%s invalid handle %d",
                                   "DisableInternal", 42));
  std::vector<LogRecord> records = logs.Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(ANDROID_LOG_WARN, records[0].priority);
  EXPECT_EQ("veskservice", records[0].tag);
  EXPECT_EQ("DisableInternal invalid handle 42", records[0].text);
}

TEST(LogPrint, LongTextIsNotTruncated) {
  LogCapture logs;
  std::string long_text(5000, 'x');
  __android_log_print(ANDROID_LOG_INFO, "t", "%s", long_text.c_str());
  EXPECT_TRUE(logs.Contains(ANDROID_LOG_INFO, "t", long_text));
}

TEST(LogPrint, NullTextIsRefused) {
  LogCapture logs;
  EXPECT_LT(__android_log_write(ANDROID_LOG_INFO, "t", nullptr), 0);
  EXPECT_TRUE(logs.Records().empty());
}

TEST(LogCapture, WaitsForARecordFromAnotherThread) {
  LogCapture logs;
  std::thread writer([] { __android_log_print(ANDROID_LOG_ERROR, "t", "late %d", 7); });
  EXPECT_TRUE(logs.WaitFor(ANDROID_LOG_ERROR, "t", "late 7"));
  // Joined before the scope ends, since destroying a std::thread that is still joinable terminates
  // the program.
  writer.join();
  EXPECT_FALSE(logs.WaitFor(ANDROID_LOG_ERROR, "t", "never", std::chrono::milliseconds(1)));
}

TEST(LogCapture, DestructionRestoresStderr) {
  { LogCapture logs; }
  testing::internal::CaptureStderr();
  __android_log_print(ANDROID_LOG_INFO, "veskservice", "hello %d", 1);
  std::string out = testing::internal::GetCapturedStderr();
  // threadtime: "MM-DD HH:MM:SS.mmm  PID  TID I veskservice: hello 1"
  EXPECT_NE(std::string::npos, out.find(" I veskservice: hello 1\n")) << out;
  // Counting from 0 in "MM-DD HH:MM:SS.mmm", the first dash is at index 2 and the dot at index 14.
  EXPECT_EQ('-', out[2]);
  EXPECT_EQ('.', out[14]);
}

}  // namespace
}  // namespace vesk::host
