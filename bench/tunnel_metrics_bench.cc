// The response-path count over a /metrics text of 50 and of 5000 lines, and
// a plain line split of the same bytes as the floor: the count should grow
// linearly with the text and stay within a few times the split.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "services/tunnel/tunnel_observer_service.h"

namespace harbright {
namespace {

// A mix like the tunnel client's: comments, histogram buckets and sums,
// gauges, and counts of which some are POSTs on a response path.
std::string metricsText(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 10) {
      case 0:
        out += "# HELP http_client_request_duration_seconds Duration of HTTP client requests.\n";
        break;
      case 1:
        out += "http_client_request_duration_seconds_bucket{http_request_method=\"POST\",url_path=\"/s/" + n +
               "/response\",le=\"0.5\"} " + n + "\n";
        break;
      case 2:
        out += "http_client_request_duration_seconds_sum{http_request_method=\"POST\",url_path=\"/s/" + n +
               "/response\"} 1.25\n";
        break;
      case 3:
        out += "http_client_request_duration_seconds_count{http_request_method=\"POST\",url_path=\"/s/" + n +
               "/response\",http_response_status_code=\"200\"} " + n + "\n";
        break;
      case 4:
        out += "http_client_request_duration_seconds_count{http_request_method=\"POST\",url_path=\"/s/" + n +
               "/response\",http_response_status_code=\"502\"} 1\n";
        break;
      case 5:
        out += "http_client_request_duration_seconds_count{http_request_method=\"GET\",url_path=\"/s/" + n +
               "/poll\",http_response_status_code=\"200\"} 7\n";
        break;
      case 6:
        out += "commands_queue_length 0\n";
        break;
      case 7:
        out += "dispatcher_worker_pool_occupancy{pool=\"p" + n + "\"} 3\n";
        break;
      case 8:
        out += "process_resident_memory_bytes 1.2345e+07\n";
        break;
      default:
        out += "go_goroutines 42\n";
        break;
    }
  }
  return out;
}

void BM_ResponseStatusCount(benchmark::State& state) {
  const std::string metrics = metricsText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TunnelObserverService::ResponseCounts counts = TunnelObserverService::_responseStatusCount(metrics);
    benchmark::DoNotOptimize(counts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(metrics.size()));
}
BENCHMARK(BM_ResponseStatusCount)->Arg(50)->Arg(5000);

// The floor: the same text split into its lines.
void BM_PlainLineSplit(benchmark::State& state) {
  const std::string metrics = metricsText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::string> lines;
    std::string_view rest = metrics;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(metrics.size()));
}
BENCHMARK(BM_PlainLineSplit)->Arg(50)->Arg(5000);

}  // namespace
}  // namespace harbright

BENCHMARK_MAIN();
