// The daemon's log lines, taken apart.
//
//   LogLine line = ParseLogLine("01-03 02:15:33.891  4242  4250 I veskservice: Open ...");
//   line.priority == 'I'; line.tag == "veskservice"; line.message == "Open ...";
//   HasLine(daemon->LogLines(), "veskservice", "EnableWork mode 1");
#pragma once

#include <string>
#include <vector>

namespace veskservice::testing {

// One line of the daemon's stderr. Lines in logcat's threadtime shape
// ("01-03 02:15:33.891  4242  4250 I veskservice: text") are taken apart;
// other lines (a sanitizer's report, say) have priority 0 and only `text`.
struct LogLine {
  std::string text;   // the whole line
  char priority = 0;  // 'V', 'D', 'I', 'W', 'E', 'F', or 0
  std::string tag;
  std::string message;
};

LogLine ParseLogLine(const std::string& text);
// Whether a line of `tag` holds `text` in its message.
bool HasLine(const std::vector<LogLine>& log, const std::string& tag, const std::string& text);
// How many lines of `tag` hold `text` in their message.
size_t CountLines(const std::vector<LogLine>& log, const std::string& tag,
                  const std::string& text);

}  // namespace veskservice::testing
