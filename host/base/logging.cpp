#include <android-base/logging.h>
#include <log/log.h>
#include <stdlib.h>

namespace android::base {
namespace {

int ToPriority(LogSeverity severity) {
  switch (severity) {
    case VERBOSE:
      return ANDROID_LOG_VERBOSE;
    case DEBUG:
      return ANDROID_LOG_DEBUG;
    case INFO:
      return ANDROID_LOG_INFO;
    case WARNING:
      return ANDROID_LOG_WARN;
    case ERROR:
      return ANDROID_LOG_ERROR;
    case FATAL_WITHOUT_ABORT:
    case FATAL:
      return ANDROID_LOG_FATAL;
  }
  return ANDROID_LOG_FATAL;
}

}  // namespace

// The location is accepted for the platform's signature; logcat lines carry
// none, so it is not printed.
LogMessage::LogMessage(const char* /*file*/, unsigned int /*line*/, LogSeverity severity,
                       const char* tag)
    : severity_(severity), tag_(tag) {}

LogMessage::~LogMessage() {
  __android_log_write(ToPriority(severity_), tag_, buffer_.str().c_str());
  if (severity_ == FATAL) abort();
}

}  // namespace android::base
