#pragma once
// The console reporter plus a record of each benchmark's bytes per second, so a program can
// print its throughput summary and ratios after the run.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) m_rates[run.benchmark_name()] = it->second.value;
    }
  }

  // MB/s (10^6 bytes) of a benchmark by its full name, 0 when it did not run.
  double MBps(const std::string& name) const {
    auto it = m_rates.find(name);
    return it == m_rates.end() ? 0.0 : it->second / 1e6;
  }

 private:
  std::map<std::string, double> m_rates;
};
