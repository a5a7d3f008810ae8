// Buffer speed when empty and when full (the state after the service has
// been unreachable for a while):
//   Enqueue into an empty buffer and into one holding 199,900 rows,
//   Enqueue at the row limit (every 100th insert evicts 100 rows),
//   PullBatch(100) and PullBatch(100) + Delete at 200,000 rows,
//   Stats at 200,000 rows.
// Databases live in a temporary directory on the same file system as the
// system's temp dir; every commit keeps SQLite's default durability.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "buffer/buffer.h"
#include "buffer/buffer_test_util.h"
#include "event/event.h"
#include "fmt/format.h"
#include "keystore/keystore.h"
#include "testing/temp_dir.h"

namespace varnel::buffer {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBaseMillis = 1760000000000;

// A tool_ran event of typical size (~400 bytes sealed).
event::Event MakeEvent(int64_t n) {
  event::Event e;
  e.ID = fmt::format("evt_{:026}", n);
  e.Type = event::kToolRan;
  e.OccurredAt = Time::FromUnixMillis(kBaseMillis + n);
  e.SessionID = "019b4f2e-7a3c-7d10-9a55-0c1f2e3d4b5a";
  e.Payload = Json{{"tool_name", "shell"},
                   {"command", "git status --short"},
                   {"duration_ms", 1234 + n % 1000},
                   {"exit_code", 0},
                   {"repo", "repo_3f9a1c2b7d4e"},
                   {"turn_id", fmt::format("turn-{}", n / 7)},
                   {"cwd_relative", "src/components"}};
  return e;
}

struct Env {
  varnel::testing::TempDir dir;
  testing::FakeKeystore keys;
  std::map<int64_t, fs::path> templates;  // rows -> closed buffer file
};

Env& TheEnv() {
  static Env env;
  return env;
}

void Die(const Error& err) {
  std::fprintf(stderr, "buffer bench: %s\n", err.message().c_str());
  std::abort();
}

// A closed buffer file holding `rows` rows, made once per size and copied
// for each benchmark so that every run starts from the same state.
fs::path TemplateWith(int64_t rows) {
  Env& env = TheEnv();
  if (auto it = env.templates.find(rows); it != env.templates.end()) return it->second;
  fs::path path = env.dir.path() / fmt::format("template-{}.db", rows);
  auto b = Buffer::Open(path, env.keys);
  if (!b.ok()) Die(b.error());
  constexpr int64_t kChunk = 20000;
  std::vector<event::Event> chunk;
  for (int64_t n = 0; n < rows; n += kChunk) {
    chunk.clear();
    for (int64_t i = n; i < std::min(rows, n + kChunk); ++i) chunk.push_back(MakeEvent(i));
    if (Error err = (*b)->EnqueueBatch(chunk); !err.ok()) Die(err);
  }
  if (Error err = (*b)->Close(); !err.ok()) Die(err);
  env.templates[rows] = path;
  return path;
}

std::unique_ptr<Buffer> OpenCopy(int64_t rows, const std::string& name) {
  Env& env = TheEnv();
  fs::path path = env.dir.path() / (name + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = path;
    p += suffix;
    fs::remove(p);
  }
  if (rows > 0) fs::copy_file(TemplateWith(rows), path);
  auto b = Buffer::Open(path, env.keys);
  if (!b.ok()) Die(b.error());
  return std::move(*b);
}

void RunEnqueue(benchmark::State& state, int64_t start_rows, const std::string& name) {
  std::unique_ptr<Buffer> b = OpenCopy(start_rows, name);
  int64_t n = start_rows;
  for (auto _ : state) {
    if (Error err = b->Enqueue(MakeEvent(n++)); !err.ok()) Die(err);
  }
  state.counters["rows_after"] = static_cast<double>(*b->Len());
  state.SetItemsProcessed(state.iterations());
}

void BM_EnqueueEmpty(benchmark::State& state) { RunEnqueue(state, 0, "enqueue-empty"); }
// At most 100 inserts, so the buffer never reaches its limit.
void BM_EnqueueAt199900(benchmark::State& state) { RunEnqueue(state, 199900, "enqueue-199900"); }
// At the limit: every insert needs room, one in 100 evicts 100 rows.
void BM_EnqueueEvicting(benchmark::State& state) { RunEnqueue(state, kMaxBufferRows, "enqueue-full"); }

void BM_PullBatch100At200000(benchmark::State& state) {
  std::unique_ptr<Buffer> b = OpenCopy(kMaxBufferRows, "pull");
  for (auto _ : state) {
    auto events = b->PullBatch(100);
    if (!events.ok() || events->size() != 100) std::abort();
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_PullBatch100AndDeleteAt200000(benchmark::State& state) {
  std::unique_ptr<Buffer> b = OpenCopy(kMaxBufferRows, "pull-delete");
  for (auto _ : state) {
    auto events = b->PullBatch(100);
    if (!events.ok() || events->size() != 100) std::abort();
    std::vector<std::string> ids;
    ids.reserve(events->size());
    for (const auto& e : *events) ids.push_back(e.ID);
    if (Error err = b->Delete(ids); !err.ok()) Die(err);
  }
  state.counters["rows_after"] = static_cast<double>(*b->Len());
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_StatsAt200000(benchmark::State& state) {
  std::unique_ptr<Buffer> b = OpenCopy(kMaxBufferRows, "stats");
  for (auto _ : state) {
    auto stats = b->Stats();
    if (!stats.ok() || stats->Rows != kMaxBufferRows) std::abort();
    benchmark::DoNotOptimize(stats);
  }
}

void BM_ReadStatsAt200000(benchmark::State& state) {
  fs::path path = TemplateWith(kMaxBufferRows);
  for (auto _ : state) {
    auto stats = ReadStats(path);
    if (!stats.ok() || stats->Rows != kMaxBufferRows) std::abort();
    benchmark::DoNotOptimize(stats);
  }
}

BENCHMARK(BM_EnqueueEmpty)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_EnqueueAt199900)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_EnqueueEvicting)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_PullBatch100At200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullBatch100AndDeleteAt200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_StatsAt200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadStatsAt200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnel::buffer

BENCHMARK_MAIN();
