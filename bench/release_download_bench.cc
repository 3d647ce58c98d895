// Downloading and verifying a 64 MiB release archive from a loopback server,
// against a plain read of the same body.  The download streams into a file
// with a running SHA-256, so resident memory must not grow with the archive
// (counter rss_growth_ratio, at most 0.1) and its throughput should be at
// least half of the plain HTTP read of the same body.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "core/http/download.h"
#include "core/http/http_client.h"
#include "core/process/process.h"
#include "core/storage/file_tree.h"
#include "core/text/json.h"
#include "support/ports.h"

namespace harbright {
namespace {

constexpr std::size_t kArchiveBytes = 64u * 1024 * 1024;

// Turns the default GLib main context until the task is done. TRUE lets each turn sleep until a
// source is ready, so waiting does not spin; the work must therefore be driven from that context,
// or the loop would not end.
template <typename T>
T pump(const Task<T>& task) {
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
  return task.result();
}

// Reads one kB figure from the status file. The field must carry its colon: "VmRSS:" on a line
// "VmRSS:   10240 kB" gives 10240, since stol skips the leading blanks and stops at the unit. A
// field that no line starts with gives 0.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Lets VmHWM measure the peak from now on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Owns the scratch directory and the server process. The constructor works in a fixed order: write
// the archive, digest it, describe the route, start the server, then wait until the port accepts,
// so a finished object can be downloaded from at once.
class LoopbackRelease {
 public:
  LoopbackRelease() {
    _dir = makeTemporaryDirectory(g_get_tmp_dir(), "harbright-bench-");
    std::string archive = _dir + "/release.zip";
    {
      // The enclosing braces close this stream, which flushes the archive before it is read back
      // for the digest.
      std::ofstream out(archive, std::ios::binary);
      // The fixed seed gives the same archive bytes on each run.
      std::mt19937_64 random(42);
      std::string block(1 << 20, '\0');
      // The size is a multiple of the 1 MiB block, so 64 rounds end exactly at 67,108,864 bytes;
      // another block size could overshoot kArchiveBytes and fail the length checks below.
      for (std::size_t written = 0; written < kArchiveBytes; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          uint64_t value = random();
          std::memcpy(block.data() + i, &value, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    gchar* sum = nullptr;
    {
      std::ifstream in(archive, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      std::string bytes = content.str();
      sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    }
    // Copies the hex string, so the GLib buffer can be freed on the next line.
    digest = sum;
    g_free(sum);
    std::string scenario = _dir + "/scenario.json";
    // The temporary stream closes at the end of this statement, so the scenario is complete on
    // disk before the server starts.
    std::ofstream(scenario) << json::dump(Json{{"routes", {{"/release.zip", {{"bodyFile", archive}}}}}});
    port = test::freeLoopbackPort();
    CommandSpec spec;
    spec.program = std::string(HARBRIGHT_FAKES_BIN_DIR) + "/fake-release-server";
    spec.args = {"--port", std::to_string(port)};
    spec.extraEnvironment["FAKE_RELEASE_SERVER_SCENARIO"] = scenario;
    _server = ChildProcess::start(spec, {}, {}, {});
    while (!test::acceptsConnections(port)) g_usleep(10000);
  }
  ~LoopbackRelease() {
    _server->sendSignal(SIGKILL);
    removeTreeNoFollow(_dir);
  }
  // Lies inside the scratch directory, so the destructor's tree removal also covers a download
  // left behind.
  std::string target() const { return _dir + "/downloaded.zip"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/release.zip"; }

  int port = 0;
  std::string digest;

 private:
  std::string _dir;
  std::unique_ptr<ChildProcess> _server;
};

// Built on the first call and shared by the benchmarks here. They call it ahead of their timed
// loops, which keeps the archive and server setup out of the measurements.
LoopbackRelease& release() {
  static LoopbackRelease instance;
  return instance;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  auto& server = release();
  double worstGrowth = 0;
  for (auto _ : state) {
    ::unlink(server.target().c_str());
    long before = statusKb("VmRSS:");
    // Has to come before the download: the constructor held the whole archive in memory, and
    // without the reset VmHWM would still report that older peak.
    resetPeak();
    DownloadRequest request;
    request.url = server.url();
    request.targetPath = server.target();
    request.headers = {{"user-agent", "Harbright"}};
    request.description = "tunnel-client";
    DownloadResult result = pump(downloadToFile(request));
    long peak = statusKb("VmHWM:");
    if (result.sha256 != server.digest || result.bytes != kArchiveBytes) state.SkipWithError("digest mismatch");
    // Both readings are in kB, hence the factor 1024. A peak 4096 kB above the start gives
    // 4,194,304 / 67,108,864 = 0.0625. A peak below the earlier reading counts as no growth.
    double growth = static_cast<double>(std::max(0L, peak - before)) * 1024.0 / kArchiveBytes;
    // Keeps the worst iteration, so one that buffers the body is not averaged away by the others.
    worstGrowth = std::max(worstGrowth, growth);
  }
  ::unlink(server.target().c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
  state.counters["rss_growth_ratio"] = worstGrowth;
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same body read whole into memory by the plain HTTP client: the
// baseline the download is held to.
void BM_PlainRead(benchmark::State& state) {
  auto& server = release();
  HttpLimits limits;
  // One byte above the archive size, so the full body stays under the cap.
  limits.maxBodyBytes = kArchiveBytes + 1;
  limits.bodyMs = 0;
  for (auto _ : state) {
    HttpResponse response = pump(httpGet(server.url(), limits, {{"user-agent", "Harbright"}}));
    if (response.body.size() != kArchiveBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// For scale: the body off a raw socket, dropped as it arrives.
void BM_RawSocketRead(benchmark::State& state) {
  auto& server = release();
  std::string buffer(256 * 1024, '\0');
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) state.SkipWithError("connect");
    // "Connection: close" asks the server to hang up after the body. The loop below ends only when
    // recv returns 0 or an error, so on a connection kept open it would go on waiting.
    std::string get = "GET /release.zip HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::size_t total = 0;
    while (true) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    close(fd);
    benchmark::DoNotOptimize(total);
    // The total includes the response headers, so a complete read exceeds kArchiveBytes; only a
    // smaller total proves that something is missing.
    if (total < kArchiveBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_RawSocketRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace harbright

BENCHMARK_MAIN();
