// Throughput of the rollout readers over a realistic ~100 MiB rollout file:
// mostly large function_call_output and reasoning lines (5-50 KiB) with the
// usual event lines between them. Each reader's MB/s is shown next to the
// MB/s of merely splitting the same bytes into lines.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "capture/activity.h"
#include "capture/line_reader.h"
#include "capture/rollout.h"
#include "testing/temp_dir.h"

namespace varnel::capture {
namespace {

constexpr int64_t kTargetBytes = 100 << 20;

// Members in the order Codex writes them: timestamp, type, payload; the
// payload's "type" first.
std::string Line(const std::string& ts, const char* type, const OrderedJson& payload) {
  OrderedJson line;
  line["timestamp"] = ts;
  line["type"] = type;
  line["payload"] = payload;
  return DumpJson(line) + "\n";
}

// Text that looks like tool output: source lines and log lines with quotes,
// tabs and backslashes that JSON must escape.
std::string ToolOutput(std::mt19937_64& rng, size_t bytes) {
  static const char* kLines[] = {
      "src/cart/total.ts:42:  const total = items.reduce((a, b) => a + b.price, 0);\n",
      "PASS  tests/checkout.spec.ts (3.2 s)\n",
      "\tat Object.<anonymous> (C:\\Users\\dev\\shop-api\\web\\cart.ts:17:9)\n",
      "drwxr-xr-x  5 dev dev  4096 Dec 10 10:00 \"node_modules\"\n",
      "warning: unused variable `count` in src/lib.rs:88\n",
  };
  std::string out;
  while (out.size() < bytes) out += kLines[rng() % 5];
  return out;
}

class RolloutFile {
 public:
  RolloutFile() {
    std::mt19937_64 rng(7);
    path_ = dir_.path() / "rollout-2026-12-10T11-00-00-bench.jsonl";
    std::ofstream out(path_, std::ios::binary);
    out << Line("2026-12-10T10:00:00.000Z", "session_meta",
                OrderedJson{{"id", "019b1a2e-7c41-7d22-9a61-3f0c2b8e5d10"}, {"cwd", "C:\\Users\\dev\\shop-api"},
                     {"originator", "codex_cli_rs"}, {"cli_version", "0.98.0"}, {"source", "vscode"},
                     {"base_instructions", {{"text", std::string(12000, 'i')}}}});
    int64_t n = 0;
    for (int i = 0; n < kTargetBytes; ++i) {
      std::string ts = "2026-12-10T10:" + std::to_string(10 + i / 6000 % 50) + ":" +
                       std::to_string(10 + i / 100 % 50) + "." + std::to_string(100 + i % 900) + "Z";
      std::string chunk;
      std::string call = "call_" + std::to_string(i);
      chunk += Line(ts, "turn_context", OrderedJson{{"turn_id", "t" + std::to_string(i)}, {"cwd", "C:\\Users\\dev\\shop-api"},
                                             {"collaboration_mode", {{"mode", "default"}}}});
      chunk += Line(ts, "event_msg", OrderedJson{{"type", "task_started"}, {"turn_id", "t" + std::to_string(i)},
                                          {"collaboration_mode_kind", "default"}});
      chunk += Line(ts, "response_item", OrderedJson{{"type", "reasoning"}, {"summary", Json::array()}, {"content", nullptr},
                                              {"encrypted_content", std::string(5000 + rng() % 20000, 'Q')}});
      chunk += Line(ts, "response_item",
                    OrderedJson{{"type", "function_call"}, {"name", "exec_command"},
                         {"arguments", DumpJson(Json{{"cmd", "npm test -- cart"}, {"workdir", "C:\\Users\\dev\\shop-api"}})},
                         {"call_id", call}});
      for (int k = 0; k < 3; ++k) {
        chunk += Line(ts, "response_item", OrderedJson{{"type", "function_call_output"}, {"call_id", call},
                                                {"output", ToolOutput(rng, 5000 + rng() % 45000)}});
      }
      chunk += Line(ts, "event_msg", OrderedJson{{"type", "exec_command_end"}, {"call_id", call},
                                          {"aggregated_output", ToolOutput(rng, 2000)}});
      OrderedJson usage = {{"input_tokens", 1000 + i}, {"cached_input_tokens", 500}, {"output_tokens", 100},
                    {"reasoning_output_tokens", 10}, {"total_tokens", 1110 + i}};
      chunk += Line(ts, "event_msg", OrderedJson{{"type", "token_count"},
                                          {"info", {{"total_token_usage", usage}, {"last_token_usage", usage},
                                                    {"model_context_window", 272000}}}});
      chunk += Line(ts, "event_msg", OrderedJson{{"type", "task_complete"}, {"turn_id", "t" + std::to_string(i)},
                                          {"last_agent_message", "Done."}});
      out << chunk;
      n += static_cast<int64_t>(chunk.size());
    }
    out.close();
    size_ = static_cast<int64_t>(std::filesystem::file_size(path_));
  }

  const std::filesystem::path& path() const { return path_; }
  int64_t size() const { return size_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_;
  int64_t size_ = 0;
};

const RolloutFile& File() {
  static RolloutFile* file = new RolloutFile();  // kept for the whole run
  return *file;
}

template <typename F>
void Run(benchmark::State& state, F&& read) {
  const RolloutFile& f = File();
  for (auto _ : state) {
    auto src = FileSource::Open(f.path());
    if (!src.ok()) {
      state.SkipWithError(src.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(read(src->get()));
  }
  state.SetBytesProcessed(state.iterations() * f.size());
}

void BM_SplitLines(benchmark::State& state) {
  Run(state, [](ByteSource* src) {
    LineReader reader(src);
    int64_t offset = 0, lines = 0;
    for (;;) {
      JSONLLine l = reader.Next(&offset);
      ++lines;
      if (l.eof || !l.error.ok()) break;
    }
    return lines;
  });
}

void BM_ParseRolloutAtWithContext(benchmark::State& state) {
  Run(state, [](ByteSource* src) { return ParseRolloutAtWithContext(src, 0, RolloutContext{}).value.size(); });
}

void BM_ScanRolloutContext(benchmark::State& state) {
  Run(state, [](ByteSource* src) { return ScanRolloutContext(src).value.SessionID.size(); });
}

void BM_ScanRolloutActivityAt(benchmark::State& state) {
  Run(state, [](ByteSource* src) { return ScanRolloutActivityAt(src, 0, RolloutContext{}).value.size(); });
}

BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseRolloutAtWithContext)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ScanRolloutContext)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ScanRolloutActivityAt)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace varnel::capture

BENCHMARK_MAIN();
