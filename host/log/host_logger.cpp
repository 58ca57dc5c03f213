// The host's logger for the platform's liblog: every record, the ALOG macros'
// and libbase's LOG and CHECK alike, reaches HostLogger, which hands it to a
// test's sink or, as logcat's threadtime format shows it, to StderrWriter.
#include <android/log.h>
#include <log/log_capture.h>
#include <log/logprint.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "stderr_writer.h"

namespace vesk::host {
namespace {

constexpr const char kTag[] = "vesk_host_log";

// Neither is ever destroyed: threads may log while the process exits.
std::mutex& SinkMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

LogSink& Sink() {
  static auto* sink = new LogSink;
  return *sink;
}

// logcat's own formatter and filter, set up once before main.
AndroidLogFormat* g_format = nullptr;

// Held around the formatter, which takes libc's time-zone lock (localtime_r),
// and across fork: a child forked while another thread formats would find
// that lock taken for good and hang in its first record. Never destroyed.
std::mutex& FormatMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// One record, one or more lines (one per line of its text, a trailing line
// feed ending the last), each with the threadtime prefix; empty when the
// filter hides it. A record is cut to what one write to a pipe takes whole,
// as logd cuts a record's text at about 4 KiB.
std::string Threadtime(int priority, const char* tag, const char* message) {
  if (!android_log_shouldPrintLine(g_format, tag, static_cast<android_LogPriority>(priority))) {
    return {};
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  AndroidLogEntry entry{};
  entry.tv_sec = now.tv_sec;
  entry.tv_nsec = now.tv_nsec;
  entry.priority = static_cast<android_LogPriority>(priority);
  entry.pid = static_cast<int32_t>(getpid());
  entry.tid = static_cast<int32_t>(syscall(SYS_gettid));
  entry.tag = tag;
  entry.tagLen = strlen(tag);
  entry.message = message;
  entry.messageLen = strlen(message);
  char stack_line[1024];
  size_t length = 0;
  char* line = nullptr;
  {
    std::lock_guard<std::mutex> lock(FormatMutex());
    line = android_log_formatLogLine(g_format, stack_line, sizeof(stack_line), &entry, &length);
  }
  if (line == nullptr) return {};
  std::string record(line, length);
  if (line != stack_line) free(line);
  if (record.size() > StderrWriter::kMaxRecord) {
    record.resize(StderrWriter::kMaxRecord - 1);
    record += '\n';
  }
  return record;
}

std::string DroppedLine(uint64_t dropped) {
  const std::string text = "stderr did not take " + std::to_string(dropped) +
                           (dropped == 1 ? " record" : " records") + "; dropped";
  return Threadtime(ANDROID_LOG_WARN, kTag, text.c_str());
}

void HostLogger(const __android_logger_data* data, const char* message) {
  const char* tag = data->tag != nullptr ? data->tag : "";
  if (message == nullptr) message = "";
  {
    // The sink is called under the sink mutex so that a capture being
    // destroyed on another thread is never called after its destructor has
    // returned.
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
      Sink()(LogRecord{data->priority, tag, message});
      return;
    }
  }
  const std::string record = Threadtime(data->priority, tag, message);
  if (!record.empty()) StderrWriter::Get().Write(record, data->priority == ANDROID_LOG_FATAL);
}

// ANDROID_LOG_TAGS as logcat reads it: "tag:P ..." with "*" for the rest; P
// one of V D I W E F S. Without it every record is shown.
AndroidLogFormat* NewFormat(const char* tags, bool* tags_valid) {
  AndroidLogFormat* format = android_log_format_new();
  android_log_setPrintFormat(format, FORMAT_THREADTIME);
  *tags_valid = tags == nullptr || android_log_addFilterString(format, tags) == 0;
  if (*tags_valid) return format;
  // A malformed filter may have been applied in part: start again without it.
  android_log_format_free(format);
  format = android_log_format_new();
  android_log_setPrintFormat(format, FORMAT_THREADTIME);
  return format;
}

// Before main, and before every other static initialiser of the binary.
__attribute__((constructor(101))) void InstallHostLogger() {
  const char* tags = getenv("ANDROID_LOG_TAGS");
  bool tags_valid = true;
  g_format = NewFormat(tags, &tags_valid);
  // liblog lets every priority through; what stderr shows is the filter's
  // choice, and a capture sees every record.
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  // The writer formats its count line under its own mutex, so at fork that
  // mutex is taken before the formatter's: prepare handlers run in the
  // reverse order of their registration, hence this one first.
  pthread_atfork([] { FormatMutex().lock(); }, [] { FormatMutex().unlock(); },
                 [] { FormatMutex().unlock(); });
  StderrWriter::Get(DroppedLine);
  // A forked child must not find the sink mutex held by a thread it lacks.
  pthread_atfork([] { SinkMutex().lock(); }, [] { SinkMutex().unlock(); },
                 [] { SinkMutex().unlock(); });
  __android_log_set_logger(HostLogger);
  if (!tags_valid) {
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "ANDROID_LOG_TAGS \"%s\" is not a filter (tag:P ... with P one of "
                        "VDIWEFS); showing every record",
                        tags);
  }
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace vesk::host
