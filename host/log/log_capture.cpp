/*
 * Collects log records in memory by installing itself as the process-wide sink for its lifetime.
 * Logging threads append under mutex_ and wake the waiters; queries copy or scan the list under
 * the same mutex.
 */
#include <log/log_capture.h>

#include <algorithm>

namespace vesk::host {

LogCapture::LogCapture() {
  SetLogSink([this](const LogRecord& record) { Add(record); });
}

// SetLogSink waits for a sink call in progress, so no Add is still running when the members are
// destroyed.
LogCapture::~LogCapture() { SetLogSink(nullptr); }

void LogCapture::Add(const LogRecord& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  arrived_.notify_all();
}

std::vector<LogRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<LogRecord> LogCapture::RecordsWithTag(const std::string& tag) const {
  std::vector<LogRecord> result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogRecord& record : records_) {
    if (tag.empty() || record.tag == tag) result.push_back(record);
  }
  return result;
}

size_t LogCapture::Count(int priority, const std::string& tag, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike in RecordsWithTag, an empty tag matches only records whose tag is empty.
  return std::count_if(records_.begin(), records_.end(), [&](const LogRecord& record) {
    return record.priority == priority && record.tag == tag && record.text == text;
  });
}

bool LogCapture::WaitFor(int priority, const std::string& tag, const std::string& text,
                         std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&](const std::vector<LogRecord>& records) {
        return std::any_of(records.begin(), records.end(), [&](const LogRecord& record) {
          return record.priority == priority && record.tag == tag && record.text == text;
        });
      },
      timeout);
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<LogRecord>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with mutex_ held, first before any waiting, so records already there count. It
  // must not log or query this capture: both would lock mutex_ again.
  return arrived_.wait_for(lock, timeout, [&] { return done(records_); });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace vesk::host
