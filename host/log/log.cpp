/*
 * Formats log calls into records and passes each to a process-wide sink or, when none is set, to
 * stderr. The print call goes through the va_list variant to the plain write, which picks the
 * destination under the sink mutex. A capture installs itself as the sink, stores the records
 * under its own mutex and wakes waiting threads. Locks are thus taken in the order sink mutex,
 * then capture mutex, and a sink must not log or replace the sink itself, since the sink mutex is
 * not recursive.
 */
#include <errno.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vesk::host {
namespace {

// A function-local static is built on first use, so logging from another file's static initializer
// works too.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

char PriorityLetter(int prio) {
  // Indexed by priority: ANDROID_LOG_INFO is 4 and gives 'I'. Values outside the enum become '?'.
  static const char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

// logcat's threadtime shape: "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : text".
void WriteToStderr(const LogRecord& record) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
  // Nanoseconds are cut down to milliseconds and zero-padded: 45600000 gives 045.
  fprintf(stderr, "%s.%03ld %5d %5d %c %-8s: %s\n", stamp, now.tv_nsec / 1000000L,
          static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)),
          PriorityLetter(record.priority), record.tag.c_str(), record.text.c_str());
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

LogCapture::LogCapture() {
  SetLogSink([this](const LogRecord& record) { Add(record); });
}

// Clears whatever sink is installed, not just its own, which is why captures must not overlap.
LogCapture::~LogCapture() { SetLogSink(nullptr); }

void LogCapture::Add(const LogRecord& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  // Notified after the lock is released, so a woken waiter does not block on it at once.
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
  return std::count_if(records_.begin(), records_.end(), [&](const LogRecord& record) {
    return record.priority == priority && record.tag == tag && record.text == text;
  });
}

bool LogCapture::WaitFor(int priority, const std::string& tag, const std::string& text,
                         std::chrono::milliseconds timeout) const {
  // Records that arrived earlier count as well; call Clear() first to wait for a fresh one.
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
  // The condition is tested before the first wait and again at the time-out. It runs with mutex_
  // held, so `done` must use the records it is given and not call this capture's members.
  return arrived_.wait_for(lock, timeout, [&] { return done(records_); });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace vesk::host

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (text == nullptr) return -EINVAL;
  // A null tag is stored as an empty one, as std::string cannot be built from null.
  vesk::host::LogRecord record{prio, tag != nullptr ? tag : "", text};
  // The sink is called under the sink mutex so that a capture being destroyed
  // on another thread is never called after its destructor has returned.
  std::lock_guard<std::mutex> lock(vesk::host::SinkMutex());
  if (vesk::host::Sink()) {
    vesk::host::Sink()(record);
  } else {
    vesk::host::WriteToStderr(record);
  }
  return 1;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  // Measuring consumes a va_list, so it works on a copy and leaves `ap` for the real formatting.
  va_list copy;
  va_copy(copy, ap);
  int length = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (length < 0) return -EINVAL;
  std::string text(static_cast<size_t>(length), '\0');
  // The extra 1 is for the terminator, which std::string already has room for: "opened 7" has
  // length 8 and needs a size of 9.
  vsnprintf(text.data(), text.size() + 1, fmt, ap);
  return __android_log_write(prio, tag, text.c_str());
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int result = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return result;
}
