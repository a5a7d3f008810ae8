// The process-wide log: one line per message, "varnel YYYY/MM/DD HH:MM:SS
// message" in local time. Each line is written whole under a lock, so any
// thread may log. Components take a Logger* and stay silent when it is null.
#ifndef VARNEL_BASE_LOGGER_H_
#define VARNEL_BASE_LOGGER_H_

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/time.h"

namespace varnel {

class Logger {
 public:
  // Receives each complete line, line feed included.
  using Sink = std::function<void(std::string_view line)>;

  Logger(Sink sink, Clock clock = SystemClock()) : sink_(std::move(sink)), clock_(std::move(clock)) {}
  // A logger writing to standard error.
  static Logger Stderr();

  void Log(std::string_view message);
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }

  // The line that Log would write for `message` at `now` (local time).
  static std::string FormatLine(Time now, std::string_view message);

 private:
  std::mutex mu_;
  Sink sink_;
  Clock clock_;
};

// Logs through `logger` when it is not null.
template <typename... Args>
void LogIf(Logger* logger, fmt::format_string<Args...> format, Args&&... args) {
  if (logger != nullptr) logger->Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace varnel

#endif  // VARNEL_BASE_LOGGER_H_
