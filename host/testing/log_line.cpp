/*
 * Splits logcat threadtime text into priority, tag and message, and searches the lines so parsed
 * by tag and message. Parsing is all or nothing: a line that does not fit keeps its text and
 * leaves the other fields at their defaults.
 */
#include <veskservice/testing/log_line.h>

#include <cstring>
#include <sstream>

namespace veskservice::testing {

LogLine ParseLogLine(const std::string& text) {
  LogLine line;
  line.text = text;
  // "01-03 02:15:33.891  4242  4250 I veskservice: text"
  std::istringstream in(text);
  std::string date, time, priority;
  long pid = 0, tid = 0;
  in >> date >> time >> pid >> tid >> priority;
  if (!in || date.size() != 5 || date[2] != '-' || time.size() != 12 || time[8] != '.' ||
      priority.size() != 1 || std::strchr("VDIWEF", priority[0]) == nullptr) {
    return line;
  }
  const auto at = in.tellg();
  // tellg() gives -1 when the priority letter ended the text; otherwise one separating space is
  // skipped.
  if (at < 0 || static_cast<size_t>(at) + 1 > text.size()) return line;
  const std::string rest = text.substr(static_cast<size_t>(at) + 1);
  size_t colon = rest.find(": ");
  if (colon == std::string::npos && !rest.empty() && rest.back() == ':') colon = rest.size() - 1;
  if (colon == std::string::npos) return line;
  line.priority = priority[0];
  // In "log     : a: b" the first ": " is at 8, and the last character before it that is no space
  // is at 2, so the tag is "log" and the message "a: b".
  line.tag = rest.substr(0, rest.find_last_not_of(' ', colon - 1) + 1);
  line.message = colon + 2 <= rest.size() ? rest.substr(colon + 2) : "";
  return line;
}

size_t CountLines(const std::vector<LogLine>& log, const std::string& tag,
                  const std::string& text) {
  size_t count = 0;
  for (const LogLine& line : log) {
    if (line.tag == tag && line.message.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool HasLine(const std::vector<LogLine>& log, const std::string& tag, const std::string& text) {
  return CountLines(log, tag, text) > 0;
}

}  // namespace veskservice::testing
