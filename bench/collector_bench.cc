// Cost of the collector's watch pass.
//
// BM_IdlePass: a Codex home of 300 rollout files (about 1 GiB; set
// VARNEL_BENCH_COLLECTOR_MIB to change the total) over the last 20 days, all
// offsets at the end, so a pass finds nothing new. Counters per pass: CPU
// time (the benchmark's CPU column), git processes started, state writes and
// bytes written.
//
// BM_Ingest: 200 MiB of new rollout lines (40 files) read from their first
// byte in one pass with a handler that accepts everything; bytes_per_second
// is the ingestion throughput per CPU second of the pass (the wall time is
// shown beside it and depends on the page cache and the machine's load).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/collector/codex_home_fixture.h"
#include "collector/git.h"
#include "collector/state.h"

namespace varnel::collector {
namespace {

using namespace testfix;  // NOLINT
using std::chrono::hours;
using std::chrono::seconds;

// One turn as Codex writes it: context, start, prompt, a tool call and its
// long output, reasoning, token counts and the end.
std::string Turn(Time t, int n, size_t output_bytes) {
  const std::string turn = fmt::format("turn-{}", n);
  std::string out;
  out += fmt::format(
      R"({{"timestamp":"{}","type":"turn_context","payload":{{"turn_id":"{}","cwd":"/w/proj","approval_policy":"on-request","sandbox_policy":{{"type":"workspace-write"}},"model":"gpt-5","collaboration_mode":{{"mode":"default","settings":{{}}}},"effort":"medium","summary":"auto"}}}})",
      Stamp(t), turn) + "\n";
  out += TaskStarted(t, turn) + "\n";
  out += UserMessage(t, fmt::format("please look at issue {}", n)) + "\n";
  out += fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{\"cmd\":\"ls -la\",\"workdir\":\"/w/proj\"}}","call_id":"call_{}"}}}})",
      Stamp(t), n) + "\n";
  out += ToolOutput(t, output_bytes) + "\n";
  out += fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"reasoning","summary":[],"encrypted_content":"{}"}}}})",
      Stamp(t), std::string(output_bytes / 3, 'g')) + "\n";
  out += fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":0,"output_tokens":10,"reasoning_output_tokens":0,"total_tokens":{}}},"last_token_usage":{{"input_tokens":100,"cached_input_tokens":0,"output_tokens":10,"reasoning_output_tokens":0,"total_tokens":110}},"model_context_window":272000}},"rate_limits":null}}}})",
      Stamp(t), 100 * n, 110 * n) + "\n";
  out += TaskComplete(t, turn) + "\n";
  return out;
}

// Writes `files` rollout files of about `bytes_each` bytes, spread over the
// last 20 days, and returns the total written.
int64_t Populate(const CodexHome& home, int files, int64_t bytes_each) {
  int64_t total = 0;
  for (int f = 0; f < files; f++) {
    const Time t = home.now->Add(-hours(24 * (f % 20) + 1));
    const fs::path path = home.Rollout(t, fmt::format("{:04}", f));
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string meta = MetaLine(t, fmt::format("sess-{}", f), fmt::format("/w/proj{}", f % 7)) + "\n";
    out << meta;
    int64_t written = int64_t(meta.size());
    for (int n = 0; written < bytes_each; n++) {
      std::string turn = Turn(t.Add(seconds(n)), n, 5000 + size_t(n % 10) * 4500);
      out << turn;
      written += int64_t(turn.size());
    }
    out.close();
    SetModTime(path, t);
    total += written;
  }
  return total;
}

State SettledState() {
  State s = newState();
  s.current_day_backfill = currentDayBackfillState{true, true, kCurrentDayBackfillVersion};
  return s;
}

Error Accept(const event::Event&) { return Error(); }

void BM_IdlePass(benchmark::State& bench) {
  static CodexHome* home = nullptr;
  static std::unique_ptr<LogFileCollector> collector;
  if (home == nullptr) {
    home = new CodexHome();
    const char* mib = std::getenv("VARNEL_BENCH_COLLECTOR_MIB");
    const int64_t total = (mib != nullptr ? std::atoll(mib) : 1024) << 20;
    Populate(*home, 300, total / 300);
    StateFile(home->state_path).Save(SettledState());
    collector = home->Collector();
    collector->StartUpForTest();
    collector->RunPassForTest(Accept);  // reads everything once
    collector->RunPassForTest(Accept);  // first pass at the end of every file
  }
  const int64_t saves = collector->stateFile().save_count();
  const int64_t bytes = collector->stateFile().bytes_written();
  const int64_t processes = GitProcessesStarted();
  for (auto _ : bench) collector->RunPassForTest(Accept);
  const double passes = double(bench.iterations());
  bench.counters["processes_per_pass"] = double(GitProcessesStarted() - processes) / passes;
  bench.counters["state_writes_per_pass"] = double(collector->stateFile().save_count() - saves) / passes;
  bench.counters["bytes_written_per_pass"] = double(collector->stateFile().bytes_written() - bytes) / passes;
  bench.counters["rollout_files"] = double(collector->StateForTest().recent_rollouts);
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMillisecond);

void BM_Ingest(benchmark::State& bench) {
  CodexHome home;
  const int64_t total = Populate(home, 40, (200 << 20) / 40);
  auto collector = home.Collector();
  for (auto _ : bench) {
    bench.PauseTiming();
    collector->StateForTest() = SettledState();
    bench.ResumeTiming();
    collector->RunPassForTest(Accept);
  }
  bench.SetBytesProcessed(int64_t(bench.iterations()) * total);
}
BENCHMARK(BM_Ingest)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace varnel::collector

BENCHMARK_MAIN();
