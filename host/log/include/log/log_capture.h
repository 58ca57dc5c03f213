// Test-facing: capture the log records that code under test writes.
//
//   vesk::host::LogCapture logs;           // records stop going to stderr
//   service->Open(0, &result);
//   EXPECT_TRUE(logs.Contains(ANDROID_LOG_ERROR, "veskservice",
//                             "Open invalid sensor mode: 0"));
//
// One capture may be active at a time; its destructor restores stderr output.
// A capture sees every record, whatever ANDROID_LOG_TAGS lets stderr show; a
// record's text is as it was logged, a trailing line feed included.
// All members are thread-safe: records may arrive from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::host {

struct LogRecord {
  int priority;
  std::string tag;
  std::string text;
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the process-wide sink; an empty sink restores stderr output. The
// sink runs on the logging thread, under a lock that SetLogSink also takes: it
// must not log, nor set the sink.
void SetLogSink(LogSink sink);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const;
  // Records with this tag (all tags when empty), in arrival order.
  std::vector<LogRecord> RecordsWithTag(const std::string& tag) const;
  size_t Count(int priority, const std::string& tag, const std::string& text) const;
  bool Contains(int priority, const std::string& tag, const std::string& text) const {
    return Count(priority, tag, text) > 0;
  }
  // Blocks until a record with exactly this priority, tag and text has arrived,
  // or the timeout passes; returns whether it arrived.
  bool WaitFor(int priority, const std::string& tag, const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Blocks until `done(records)` holds or the timeout passes.
  bool WaitUntil(const std::function<bool(const std::vector<LogRecord>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear();

 private:
  void Add(const LogRecord& record);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<LogRecord> records_;
};

}  // namespace vesk::host
