/*
 * Formats log lines with a local-time prefix and passes each whole line to the sink under the
 * logger's mutex.
 */
#include "base/logger.h"

namespace varnel {

Logger Logger::Stderr() {
  return Logger([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

std::string Logger::FormatLine(Time now, std::string_view message) {
  CivilTime c = now.Local().Civil();
  std::string line = fmt::format("varnel {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                                 c.minute, c.second);
  line.append(message);
  // Adds a line feed only when the message lacks one, so "x\n" is not doubled.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Log(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_(FormatLine(clock_(), message));
}

}  // namespace varnel
