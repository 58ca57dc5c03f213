// libbase's CHECK for the host build.
//
//   #define LOG_TAG "veskservice"
//   #include <android-base/logging.h>
//   CHECK(lck.owns_lock());   // on failure: FATAL "Check failed: lck.owns_lock() ", abort()
//
// The record goes through liblog with the unit's LOG_TAG (no tag when the unit
// defines none). Extra context may be streamed: CHECK(fd >= 0) << "fd " << fd;
#pragma once

#include <sstream>

namespace android::base {

enum LogSeverity { VERBOSE, DEBUG, INFO, WARNING, ERROR, FATAL_WITHOUT_ABORT, FATAL };

// Collects one message and writes it through liblog when destroyed; a FATAL
// message aborts the process after it is written.
class LogMessage {
 public:
  LogMessage(const char* file, unsigned int line, LogSeverity severity, const char* tag);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return buffer_; }

 private:
  LogSeverity severity_;
  const char* tag_;
  std::ostringstream buffer_;
};

}  // namespace android::base

#ifdef LOG_TAG
#define VESK_BASE_LOG_TAG_ LOG_TAG
#else
#define VESK_BASE_LOG_TAG_ nullptr
#endif

#define LOG(severity)                                                                            \
  ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::severity, VESK_BASE_LOG_TAG_) \
      .stream()

#define CHECK(x)                                                                                \
  if (__builtin_expect(!!(x), 1))                                                               \
    ;                                                                                           \
  else                                                                                          \
    ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::FATAL, VESK_BASE_LOG_TAG_) \
            .stream()                                                                           \
        << "Check failed: " #x << " "
