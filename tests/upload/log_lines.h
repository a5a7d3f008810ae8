// A logger that keeps each message (without the date prefix) for checks.
#ifndef VARNEL_TESTS_UPLOAD_LOG_LINES_H_
#define VARNEL_TESTS_UPLOAD_LOG_LINES_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace varnel::upload::testing {

class LogLines {
 public:
  LogLines()
      : logger_([this](std::string_view line) {
          // "varnel YYYY/MM/DD HH:MM:SS " is 27 bytes.
          std::string s(line.substr(27));
          if (!s.empty() && s.back() == '\n') s.pop_back();
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(std::move(s));
        }) {}
  Logger* logger() { return &logger_; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_;
};

}  // namespace varnel::upload::testing

#endif  // VARNEL_TESTS_UPLOAD_LOG_LINES_H_
