// Cost of the per-event work that the buffer and the uploader do on every
// event: sanitizing a large payload (300 KiB across a few strings, so some
// strings are cut and the event still ends up over the size limit and loses
// its payload), sanitizing a typical small event, JSON encoding, and the
// deterministic identifier.
#include <benchmark/benchmark.h>

#include <string>

#include "event/event.h"
#include "event/policy.h"

namespace varnel::event {
namespace {

Event largeEvent() {
  Json payload = Json::object();
  payload["text"] = std::string(100 * 1024, 'p');       // cut to 64 KiB
  payload["cmd"] = std::string(100 * 1024, 'c');        // cut to 64 KiB
  payload["nested"] = Json{{"out", std::string(50 * 1024, 'o')}, {"err", std::string(50 * 1024, 'e')}};
  return Event{"evt_01JNFRR1MG7CD1N3174V4MK0MP", kToolRan, Time::FromUnix(1760000000, 123000000),
               "019b4f2e-7a3c-7d10-9a55-0c1f2e3d4b5a", payload};
}

Event smallEvent() {
  return Event{"evt_01JNFRR1MG7CD1N3174V4MK0MP", kToolRan, Time::FromUnix(1760000000, 123000000),
               "019b4f2e-7a3c-7d10-9a55-0c1f2e3d4b5a",
               Json{{"command_name", "exec_command"}, {"cmd", "go test ./..."}, {"exit_code", 1},
                    {"duration_ms", 5321}, {"cwd_repo_ref", "repo_0123456789ab"}}};
}

void BM_SanitizeLargePayload(benchmark::State& state) {
  const Event e = largeEvent();
  for (auto _ : state) {
    Result<Sanitized> s = SanitizeForUpload(e);
    benchmark::DoNotOptimize(s.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 300 * 1024);
}
BENCHMARK(BM_SanitizeLargePayload)->Unit(benchmark::kMicrosecond);

void BM_SanitizeSmallEvent(benchmark::State& state) {
  const Event e = smallEvent();
  for (auto _ : state) {
    Result<Sanitized> s = SanitizeForUpload(e);
    benchmark::DoNotOptimize(s.ok());
  }
}
BENCHMARK(BM_SanitizeSmallEvent);

void BM_EncodeSmallEvent(benchmark::State& state) {
  const Event e = smallEvent();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeEvent(e));
}
BENCHMARK(BM_EncodeSmallEvent);

void BM_NewDeterministicID(benchmark::State& state) {
  const std::string identity = JoinIdentity({"rollout", "function_call", "call_abc", "exec_command", "123456",
                                             "0123456789abcdef"});
  const Time at = Time::FromUnix(1760000000, 123000000);
  for (auto _ : state) benchmark::DoNotOptimize(NewDeterministicID(kToolRan, at, identity));
}
BENCHMARK(BM_NewDeterministicID);

}  // namespace
}  // namespace varnel::event

BENCHMARK_MAIN();
