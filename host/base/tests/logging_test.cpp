#define LOG_TAG "veskservice"
#include <android-base/logging.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>

#include <mutex>

namespace {

TEST(Check, PassingConditionWritesNothing) {
  vesk::host::LogCapture logs;
  CHECK(1 + 1 == 2);
  EXPECT_TRUE(logs.Records().empty());
}

TEST(CheckDeathTest, FailingConditionLogsFatalWithUnitTagAndAborts) {
  std::timed_mutex mutex;
  mutex.lock();
  auto fail = [&] {
    std::unique_lock<std::timed_mutex> lck(mutex, std::try_to_lock);
    CHECK(lck.owns_lock());
  };
  // On a host the FATAL record reaches stderr in logcat's shape.
  EXPECT_DEATH(fail(), " F veskservice: Check failed: lck\\.owns_lock\\(\\) \n");
  mutex.unlock();
}

TEST(Check, FailureRecordThroughSink) {
  // The abort itself is covered above; here the record's fields, seen in a
  // child through the capture sink.
  EXPECT_EXIT(
      {
        vesk::host::SetLogSink([](const vesk::host::LogRecord& record) {
          if (record.priority == ANDROID_LOG_FATAL && record.tag == "veskservice" &&
              record.text == "Check failed: false ") {
            _exit(3);
          }
        });
        CHECK(false);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
