#pragma once

// A benchmark main that runs the registered benchmarks and then prints each
// figure the program promises (a ratio of two runs, a rate) against its
// limit.  The exit status is 1 when a figure misses its limit.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbright::bench {

struct RunFigures {
  double seconds = 0;     // real time per iteration
  double cpuSeconds = 0;  // CPU time per iteration
  std::map<std::string, double> counters;
};

using Results = std::map<std::string, RunFigures>;

struct Check {
  std::string label;
  std::function<std::optional<double>(const Results&)> value;
  double limit;
  bool atMost;  // else at least
};

// A benchmark run more than once (its repetitions) counts with the median
// of its times, so that one disturbed repetition does not decide a figure.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // Keyed by function and arguments, without the run options.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      RunFigures figures;
      figures.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      figures.cpuSeconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [name, counter] : run.counters) figures.counters[name] = counter.value;
      repetitions[name].push_back(std::move(figures));
      results[name] = median(repetitions[name]);
    }
  }

  Results results;

 private:
  std::map<std::string, std::vector<RunFigures>> repetitions;

  static double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }

  static RunFigures median(const std::vector<RunFigures>& runs) {
    RunFigures figures = runs.back();
    std::vector<double> seconds, cpuSeconds;
    for (const auto& run : runs) {
      seconds.push_back(run.seconds);
      cpuSeconds.push_back(run.cpuSeconds);
    }
    figures.seconds = medianOf(seconds);
    figures.cpuSeconds = medianOf(cpuSeconds);
    return figures;
  }
};

// Time of one run over the time of another.
inline std::function<std::optional<double>(const Results&)> timeRatio(std::string slow, std::string fast) {
  return [slow, fast](const Results& results) -> std::optional<double> {
    auto a = results.find(slow);
    auto b = results.find(fast);
    if (a == results.end() || b == results.end() || b->second.seconds <= 0) return std::nullopt;
    return a->second.seconds / b->second.seconds;
  };
}

// CPU time of one run over the CPU time of another.
inline std::function<std::optional<double>(const Results&)> cpuRatio(std::string slow, std::string fast) {
  return [slow, fast](const Results& results) -> std::optional<double> {
    auto a = results.find(slow);
    auto b = results.find(fast);
    if (a == results.end() || b == results.end() || b->second.cpuSeconds <= 0) return std::nullopt;
    return a->second.cpuSeconds / b->second.cpuSeconds;
  };
}

// A counter a run set.
inline std::optional<double> counterOf(const Results& results, const std::string& run, const std::string& name) {
  auto found = results.find(run);
  if (found == results.end()) return std::nullopt;
  auto counter = found->second.counters.find(name);
  if (counter == found->second.counters.end()) return std::nullopt;
  return counter->second;
}
inline std::function<std::optional<double>(const Results&)> counter(std::string run, std::string name) {
  return [run, name](const Results& results) { return counterOf(results, run, name); };
}

inline int runWithChecks(int argc, char** argv, const std::vector<Check>& checks) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool ok = true;
  for (const auto& check : checks) {
    std::optional<double> value = check.value(reporter.results);
    if (!value) {
      std::printf("%s: not measured\n", check.label.c_str());
      continue;
    }
    bool met = check.atMost ? *value <= check.limit : *value >= check.limit;
    ok = ok && met;
    std::printf("%s: %.3f (%s %.3g) %s\n", check.label.c_str(), *value, check.atMost ? "at most" : "at least",
                check.limit, met ? "ok" : "MISSED");
  }
  return ok ? 0 : 1;
}

}  // namespace harbright::bench
