// The uploader's own work per request: policy and sanitizing of a pulled
// batch, grouping by reason, and encoding plus gzip of the request body; and
// decoding of a full answer. The network exchange is not measured.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "upload/batch.h"

namespace varnel::upload {
namespace {

std::vector<event::Event> PulledBatch() {
  std::vector<event::Event> events;
  for (int i = 0; i < 100; ++i) {
    event::Event e;
    e.ID = fmt::format("evt_01JH{:022d}", i);
    e.OccurredAt = Time::FromUnixMillis(1767225600000 + i * 1000);
    e.SessionID = "01a2779d-6f74-74c1-b394-330986cab244";
    if (i % 3 == 0) {
      e.Type = "tool_ran";
      e.Payload = Json{{"command_name", "exec_command"}, {"cmd", i % 2 ? "pytest -q" : "ls -la"},
                       {"exit_code", 0}, {"duration_ms", 812}, {"stderr_redacted", ""}};
    } else {
      e.Type = "token_usage";
      e.Payload = Json{{"input_tokens", 18000 + i}, {"cached_input_tokens", 4000}, {"output_tokens", 900},
                       {"reasoning_output_tokens", 120}, {"total_tokens", 18900 + i},
                       {"cumulative_total_tokens", 190000 + i * 18900}, {"model_context_window", 272000}};
    }
    if (i < 40) e.Payload[std::string(kUploadReasonMarker)] = "backfill";
    events.push_back(std::move(e));
  }
  return events;
}

void BM_SanitizeAndSplit(benchmark::State& state) {
  std::vector<event::Event> events = PulledBatch();
  for (auto _ : state) {
    SanitizedBatch b = sanitizeBatch(events);
    benchmark::DoNotOptimize(splitUploadBatches(b.uploadable));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_SanitizeAndSplit);

void BM_EncodeBatchRequest(benchmark::State& state) {
  std::vector<event::Event> events = PulledBatch();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> body = encodeBatchRequest("dev_01M9VW34XW7ZSKJVHKRNZ6EM05", "realtime", events);
    bytes = body.ok() ? body->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBatchRequest);

void BM_DecodeBatchResponse(benchmark::State& state) {
  Json accepted = Json::array();
  for (const event::Event& e : PulledBatch()) accepted.push_back(e.ID);
  std::string body = DumpJson(Json{{"accepted", accepted}, {"duplicates", Json::array()}, {"rejected", Json::array()}});
  for (auto _ : state) benchmark::DoNotOptimize(DecodeBatchResponse(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeBatchResponse);

}  // namespace
}  // namespace varnel::upload

BENCHMARK_MAIN();
