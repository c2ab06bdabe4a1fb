// dbuff_randf on the CPU runtime against the threaded host fill hbuff_randf,
// same N, both measured in this run; prints dbuff / hbuff.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "random/kylcurandom1_dbuff.cuh"
#include "random/kylcurandom1_hbuff.cuh"

namespace kr = kylcuda::random;

namespace {

// Times two Google Benchmark cases that fill bench_n floats, one into a host vector and one into a
// cudaMalloc block. The reporter still prints each run to the console and also stores its real
// time under the benchmark's name. After the run, main looks up both names and prints their
// quotient, so both cases must keep the same time unit.
constexpr int bench_n = 4096 * 4096;

void BM_hbuff_randf(benchmark::State& st) {
  std::vector<float> h(bench_n);
  kr::xs64ss_state s(1u);
  for (auto _ : st) {
    kr::hbuff_randf(h.data(), bench_n, &s);
    benchmark::DoNotOptimize(h.data());
  }
}

void BM_dbuff_randf(benchmark::State& st) {
  float* d = nullptr;
  // A skipped run counts as an error, so the reporter stores no time for it and main prints no
  // ratio.
  if (cudaMalloc(&d, sizeof(float) * size_t(bench_n)) != cudaSuccess) {
    st.SkipWithError("cudaMalloc failed");
    return;
  }
  kr::xs64ss_state s(1u);
  for (auto _ : st) {
    kr::dbuff_randf(d, bench_n, &s);
    benchmark::DoNotOptimize(d);
  }
  cudaFree(d);
}

BENCHMARK(BM_hbuff_randf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dbuff_randf)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the console output and remembers each run's real time per iteration.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Aggregates and failed runs are left out; a repeated name keeps its last time.
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // UseRealTime appends "/real_time" to the name, so these keys must follow any change to the
  // registrations.
  const auto h = rep.ms_.find("BM_hbuff_randf/real_time");
  const auto d = rep.ms_.find("BM_dbuff_randf/real_time");
  if (h != rep.ms_.end() && d != rep.ms_.end() && h->second > 0)
    printf("dbuff_randf / hbuff_randf (N = %d, wall time): %.2f (target <= 1.5)\n", bench_n, d->second / h->second);
  benchmark::Shutdown();
  return 0;
}
