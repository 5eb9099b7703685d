// What a hostile backend answer costs the client: time per exchange and, as the counter
// "peak_rss_growth_MiB", how far the process's resident memory rose above where it stood before
// the exchange (the kernel's high-water mark is reset first). With the default body limit every
// case must stay within a few MiB however large the answer claims to be.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "api/httpext/httpext.h"
#include "api/httpext/json.h"
#include "httputil/middleware/transport.h"
#include "httputil/transport.h"
#include "log/logger.h"
#include "testing/fakebackend/fakebackend.h"

namespace {

namespace fb = testing::fakebackend;
namespace hx = api::httpext;

// VmRSS or VmHWM of this process, in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  fb::Backend server;
  httputil::ClientPtr client;
  Fixture() {
    auto t = std::make_shared<httputil::Transport>();
    t->CAFile = server.CAFile();
    client = std::make_shared<const httputil::Client>(t, httputil::middleware::kRequestTimeout);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const fb::Reply& reply, const logging::LoggerPtr& logger) {
  auto& f = Shared();
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.server.Enqueue("GET", "/hostile", reply);
    long before = StatusKiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    auto req = hx::NewRequestWithContextAndHeaders(base::Background(), "GET", f.server.URL() + "/hostile");
    hx::ResponseBody err_body;
    std::vector<std::string> result;
    hx::Into<std::vector<std::string>> into(result);
    auto o = hx::DoRequest(*f.client, *logger, *req, err_body, &into);
    benchmark::DoNotOptimize(o);
    state.PauseTiming();
    if (o.ok()) state.SkipWithError("a hostile answer was accepted");
    worst = std::max(worst, static_cast<double>(StatusKiB("VmHWM") - before) / 1024);
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = worst;
}

void BM_GzipBomb1GiB(benchmark::State& state) {
  static const fb::Reply bomb{200, {{"Content-Encoding", "gzip"}}, fb::GzipZeros(size_t{1} << 30)};
  Run(state, bomb, logging::Nop());
}
BENCHMARK(BM_GzipBomb1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OversizeJSON100MB(benchmark::State& state) {
  static const fb::Reply big = fb::Json(200, "[\"" + std::string(100'000'000, 'x') + "\"]");
  Run(state, big, logging::Nop());
}
BENCHMARK(BM_OversizeJSON100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// 50,000 open brackets in 50 KB, at trace level so the masked copy is asked for too.
class TraceLogger final : public logging::Logger {
 public:
  void Error(const base::Error&) const override {}
  void Info(logging::Level, std::string_view) const override {}
  logging::LoggerPtr WithField(std::string_view, logging::FieldValue) const override {
    return std::make_shared<TraceLogger>();
  }
  bool Enabled(logging::Level) const override { return true; }
};

void BM_DeepNesting(benchmark::State& state) {
  static const fb::Reply deep = fb::Json(200, std::string(50'000, '['));
  Run(state, deep, std::make_shared<TraceLogger>());
}
BENCHMARK(BM_DeepNesting)->Unit(benchmark::kMillisecond)->Iterations(20);

// An ordinary answer of the same client, for scale.
void BM_OrdinaryAnswer(benchmark::State& state) {
  static const fb::Reply ok = fb::Json(200, R"(["a","b","c"])");
  auto& f = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    f.server.Enqueue("GET", "/hostile", ok);
    state.ResumeTiming();
    auto req = hx::NewRequestWithContextAndHeaders(base::Background(), "GET", f.server.URL() + "/hostile");
    hx::ResponseBody err_body;
    std::vector<std::string> result;
    hx::Into<std::vector<std::string>> into(result);
    auto o = hx::DoRequest(*f.client, *logging::Nop(), *req, err_body, &into);
    if (!o.ok()) state.SkipWithError(o.err.Text().c_str());
  }
}
BENCHMARK(BM_OrdinaryAnswer)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
