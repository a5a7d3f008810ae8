// Helpers shared by the capture tests.
#ifndef VARNEL_TESTS_CAPTURE_TEST_UTIL_H_
#define VARNEL_TESTS_CAPTURE_TEST_UTIL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "capture/line_reader.h"
#include "event/event.h"
#include "testing/temp_dir.h"

namespace varnel::capture::testutil {

inline std::string Fixture(std::string_view name) {
  return testing::ReadFileOrEmpty(testing::SourceDir() / "tests/capture/testdata" / std::string(name));
}

inline constexpr std::string_view kRolloutFixture = "rollout-2026-12-10T11-00-00-checkout.jsonl";

// Start offsets of the lines of `data`.
inline std::vector<int64_t> LineStarts(std::string_view data) {
  std::vector<int64_t> starts;
  size_t i = 0;
  while (i < data.size()) {
    starts.push_back(static_cast<int64_t>(i));
    size_t nl = data.find('\n', i);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return starts;
}

// Serves `data` in reads of at most `chunk` bytes, then fails with `error`
// (or reports the end of the input when `error` is ok).
class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(std::string data, size_t chunk, Error error = Error())
      : data_(std::move(data)), chunk_(chunk), error_(std::move(error)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) {
      if (!error_.ok()) return error_;
      return size_t{0};
    }
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  Error error_;
};

// A line with its members in the order Codex writes them (timestamp, type,
// payload, and the payload's "type" first), the layout the readers skip
// through without decoding when it cannot matter.
inline std::string Line(std::string_view ts, std::string_view type, const Json& payload) {
  OrderedJson p;
  if (payload.is_object()) {
    if (payload.contains("type")) p["type"] = payload["type"];
    for (const auto& [k, v] : payload.items()) p[k] = v;
  } else {
    p = payload;
  }
  OrderedJson line;
  line["timestamp"] = ts;
  line["type"] = type;
  line["payload"] = p;
  return DumpJson(line) + "\n";
}

inline std::vector<std::string> Encoded(const std::vector<event::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event::EncodeEvent(e));
  return out;
}

}  // namespace varnel::capture::testutil

#endif  // VARNEL_TESTS_CAPTURE_TEST_UTIL_H_
