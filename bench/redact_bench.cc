// Redaction throughput on a large prompt: 1 MiB of ordinary prose and code
// with a handful of secrets of different kinds spread through it. Every
// pattern scans the whole text, so this is the cost of all eight passes.
#include <benchmark/benchmark.h>

#include <string>

#include "redact/redact.h"

namespace varnel::redact {
namespace {

std::string makePrompt(size_t size) {
  static const std::string kFiller =
      "Please refactor the parser in src/parse.go so that it handles empty lines, "
      "then run the tests again.\n    for i := 0; i < len(lines); i++ { total += weight(lines[i]) }\n"
      "The build failed with: undefined reference to `Config::load(std::string const&)'.\n";
  const std::string secrets[] = {
      std::string("sk-") + "ant-api03-" + std::string(40, 'A'),
      std::string("gh") + "p_" + std::string(36, 'b'),
      std::string("AK") + "IAABCDEFGHIJ012345",
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----",
      "3f786850e387550fdab836ed7e6dc881de23001b",
  };
  std::string out;
  out.reserve(size + 4096);
  size_t next_secret = 0;
  while (out.size() < size) {
    out += kFiller;
    // About one secret every 200 KiB.
    if (out.size() / (200 * 1024) > next_secret && next_secret < std::size(secrets)) {
      out += " " + secrets[next_secret++] + " ";
    }
  }
  out.resize(size);
  return out;
}

void BM_RedactPrompt(benchmark::State& state) {
  const std::string prompt = makePrompt(static_cast<size_t>(state.range(0)));
  size_t hits = 0;
  for (auto _ : state) {
    Redacted r = Redact(prompt);
    hits = r.report.Hits.size();
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_RedactPrompt)->Arg(1 << 20)->Arg(4 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnel::redact

BENCHMARK_MAIN();
