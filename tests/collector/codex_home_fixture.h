// A temporary Codex home with history and rollout files in the shape Codex
// writes them, a settable clock and an event recorder, for the collector's
// tests and benchmark.
#ifndef VARNEL_TESTS_COLLECTOR_CODEX_HOME_FIXTURE_H_
#define VARNEL_TESTS_COLLECTOR_CODEX_HOME_FIXTURE_H_

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "collector/collector.h"
#include "testing/temp_dir.h"

namespace varnel::collector::testfix {

namespace fs = std::filesystem;

// Converts to UTC first so the "Z" suffix is accurate; milliseconds are nanos / 1000000, so
// 123456789 ns gives ".123".
inline std::string Stamp(Time t) {
  // Codex writes milliseconds and "Z".
  CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanos / 1000000);
}

// Both the outer timestamp and the payload timestamp are t. The cli_version "0.98.0" is the value
// the prepare test expects to be copied into State.
inline std::string MetaLine(Time t, const std::string& id, const std::string& cwd = "/w/demo",
                            const std::string& source = "cli") {
  return fmt::format(
      R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"{1}","timestamp":"{0}","cwd":"{2}",)"
      R"("originator":"codex_cli_rs","cli_version":"0.98.0","source":"{3}","model_provider":"openai",)"
      R"("base_instructions":{{"text":"You are a coding agent."}}}}}})",
      Stamp(t), id, cwd, source);
}

inline std::string UserMessage(Time t, const std::string& text) {
  // The text goes through JsonQuote so that quotes and backslashes in it still give a valid JSON
  // line.
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"user_message","message":{},"local_images":[],"text_elements":[]}}}})",
      Stamp(t), JsonQuote(text));
}

inline std::string TaskStarted(Time t, const std::string& turn) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"task_started","turn_id":"{}","model_context_window":272000,"collaboration_mode_kind":"default"}}}})",
      Stamp(t), turn);
}

inline std::string TaskComplete(Time t, const std::string& turn) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"task_complete","turn_id":"{}","last_agent_message":null,"duration_ms":1200}}}})",
      Stamp(t), turn);
}

// A large line that produces no event, like Codex's tool outputs.
inline std::string ToolOutput(Time t, size_t bytes) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_1","output":"{}"}}}})",
      Stamp(t), std::string(bytes, 'x'));
}

inline std::string HistoryLine(const std::string& session, Time t, const std::string& text) {
  // ts is whole Unix seconds, so any fraction of a second is dropped. An empty session writes
  // "session_id":"".
  return fmt::format(R"({{"session_id":"{}","ts":{},"text":{}}})", session, t.UnixSeconds(), JsonQuote(text));
}

// Every line, including the last, ends with a line feed; tests that need an unfinished line build
// it by hand.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline void Append(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  // Binary append mode, so repeated calls make the file longer and no newline translation happens.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

inline void SetModTime(const fs::path& path, Time t) {
  // Goes through system_clock before file_clock, because the filesystem stores times in
  // file_clock.
  auto sys = std::chrono::system_clock::time_point(std::chrono::nanoseconds(t.UnixNanos()));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                std::chrono::time_point_cast<std::chrono::file_clock::duration>(sys)));
}

// Records accepted events; refuses the event with index `refuse_at` (counted
// over all calls) when set.
struct Recorder {
  std::vector<event::Event> events;
  // Counts every call, including refused ones, so refuse_at picks an absolute call index across
  // passes.
  int calls = 0;
  int refuse_at = -1;
  Error operator()(const event::Event& e) {
    if (calls++ == refuse_at) return Error::New("buffer is full");
    events.push_back(e);
    return Error();
  }
  EventHandler Handler() {
    // The handler captures this, so the Recorder must outlive every copy of the handler.
    return [this](const event::Event& e) { return (*this)(e); };
  }
  std::vector<std::string> IDs() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.ID);
    return out;
  }
  std::vector<std::string> OfType(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e.ID);
    }
    return out;
  }
};

// Members are initialized in declaration order, so dir must come before codex and state_path,
// which use its path.
struct CodexHome {
  varnel::testing::TempDir dir;
  fs::path codex = dir.path() / ".codex";
  fs::path state_path = dir.path() / ".varnel" / "collector-state.json";
  // Shared so that the clocks handed to collectors read later changes made through *home.now.
  std::shared_ptr<Time> now = std::make_shared<Time>(Time::Now());

  Clock clock() const {
    return [n = now] { return *n; };
  }
  std::string History() const { return (codex / "history.jsonl").string(); }
  // sessions/YYYY/MM/DD/rollout-...-<name>.jsonl for t's local date.
  fs::path Rollout(Time t, const std::string& name) const {
    // Uses the local date and time, so the folder date follows TZ and not UTC.
    CivilTime c = t.Local().Civil();
    return codex / "sessions" / fmt::format("{:04}", c.year) / fmt::format("{:02}", c.month) /
           fmt::format("{:02}", c.day) /
           fmt::format("rollout-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}-{}.jsonl", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, name);
  }
  // Each call builds a separate collector over the same home, state path and shared clock.
  std::unique_ptr<LogFileCollector> Collector() const {
    LogFileCollector::Options o;
    o.codexHome = codex;
    o.statePath = state_path;
    o.clock = clock();
    return std::make_unique<LogFileCollector>(std::move(o));
  }
};

}  // namespace varnel::collector::testfix

#endif  // VARNEL_TESTS_COLLECTOR_CODEX_HOME_FIXTURE_H_
