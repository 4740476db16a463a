// Cost of rendering frames for the debug log, and of building a descriptor pool (which the
// shared pool saves on every frame). The frames of bench/ipc (64 bytes of 'p' and the 4 MiB one,
// which does not decode) and a full history page are here on their own, the largest frames of
// the shapes dearest to decode, and the whole DEBUG record of a received frame with the log
// writing to a file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "base/ipc_client.h"
#include "base/ipc_describe.h"
#include "bench/process_figures.h"
#include "logger/logger.h"
#include "tests/fixtures/costly_frames.h"
#include "tests/fixtures/temp_dir.h"
#include "ui.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "proto/json.h"
#include "proto/pool.h"

namespace {

void BM_BuildDescriptorPool(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(proto::descriptor_pool());
}
BENCHMARK(BM_BuildDescriptorPool);

pellis::Incident sample_incident() {
  pellis::Incident incident;
  incident.set_id("inc-1");
  incident.set_user_id("alice@example.com");
  incident.set_product_type(pellis::PRODUCT_TYPE_DLP_INLINE);
  incident.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE);
  incident.mutable_timestamp()->set_seconds(1700000000);
  for (const char* key : {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"}) {
    (*incident.mutable_parameters())[key] = "value";
  }
  incident.mutable_inline_dlp()->set_filename("report.xlsx");
  for (int i = 0; i < 4; ++i) incident.mutable_inline_dlp()->add_snippets()->set_detection("x");
  return incident;
}

void BM_DescribeIncident(benchmark::State& state) {
  const std::string payload = sample_incident().SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(ipc_client::describe_ipc_message(1, payload));
}
BENCHMARK(BM_DescribeIncident);

void BM_DescribeCredentials(benchmark::State& state) {
  pellis::vantor::PortalAuthInfo auth;
  auth.set_user_id("alice");
  auth.set_access_token(std::string(812, 'x'));
  auth.set_agent_identity_token(std::string(400, 'y'));
  const std::string payload = auth.SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(ipc_client::describe_ipc_message(4, payload));
}
BENCHMARK(BM_DescribeCredentials);

void BM_MessageToJson(benchmark::State& state) {
  const auto incident = sample_incident();
  for (auto _ : state) benchmark::DoNotOptimize(proto::message_to_json(incident));
}
BENCHMARK(BM_MessageToJson);


void BM_DescribeBenchFrame(benchmark::State& state) {
  const std::string payload(64, 'p');
  for (auto _ : state) benchmark::DoNotOptimize(ipc_client::describe_ipc_message(21, payload));
}
BENCHMARK(BM_DescribeBenchFrame);

void BM_DescribeLargeBenchFrame(benchmark::State& state) {
  const std::string payload(ipc_client::MAX_MESSAGE_SIZE - 1, 'p');
  for (auto _ : state) benchmark::DoNotOptimize(ipc_client::describe_ipc_message(21, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DescribeLargeBenchFrame)->Unit(benchmark::kMillisecond);

// The largest frames of the shapes that are dearest to decode (a few bytes per element, field or
// group, declined by the direct rendering), one benchmark per shape. `peak_rss_MB` is the
// process's peak resident memory so far: run one shape alone (--benchmark_filter) to read its own;
// about 57 MB of it is the program with the six frames built.
// Measured in a release build, CPU time per frame and peak memory, parsed as a whole before the
// field limit / counted and left out now: list elements 5.1 s, 317 MB / 50 ms, 61 MB; map
// entries 2.2 s, 177 MB / 57 ms, 67 MB; unknown fields 0.35 s, 102 MB / 5 ms, 58 MB; unknown
// groups 0.86 s, 133 MB / 0.3 ms, 57 MB; nested unknown groups 1.1 s, 164 MB / 0.5 ms, 57 MB;
// full list elements 0.9 s, 87 MB / 0.12 to 0.24 s, 97 MB, nearly all of it the direct rendering
// that declines at the last element (25 MB of text), as an ordinary frame of that size costs.
void BM_DescribeCostlyFrame(benchmark::State& state) {
  const auto frames = fixtures::costly_frames(ipc_client::MAX_MESSAGE_SIZE - 1);
  const auto& frame = frames[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(frame.shape);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipc_client::describe_ipc_message(frame.type, frame.payload));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(frame.payload.size()));
  state.counters["peak_rss_MB"] =
      static_cast<double>(bench_figures::status_kb(::getpid(), "VmHWM:")) / 1024.0;
}
BENCHMARK(BM_DescribeCostlyFrame)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

ui::GetEventsResponse history_page() {
  ui::GetEventsResponse page;
  page.set_success(true);
  page.set_has_more(true);
  for (int i = 0; i < 20; ++i) {
    auto* e = page.add_events();
    e->set_incident_id("0f8c2a4e-6b1d-4c3e-9a57-" + std::to_string(100000000000 + i));
    e->set_product_type(3);
    e->set_event_type(1000);
    e->set_timestamp(1700000000 + i);
    e->set_message_title("High CPU usage");
    e->set_message_body("Xcode has used 93% of the processor for the last 5 minutes.");
    e->set_exemption_allowed(true);
    e->set_exemption_status(pellis::EXEMPTION_STATUS_PENDING);
  }
  return page;
}

void BM_DescribeHistoryPage(benchmark::State& state) {
  const std::string payload = history_page().SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(ipc_client::describe_ipc_message(24, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DescribeHistoryPage);

// The reader's DEBUG record of one 64-byte frame, the log at DEBUG into a file.
void BM_ReceivedFrameRecord(benchmark::State& state) {
  static const fixtures::TempDir folder("quenlow-proto-bench");
  if (!logger::init((folder / "bench.log").string(), 1, 64 << 20, logger::Level::Debug)) {
    state.SkipWithError("logger");
    return;
  }
  logger::reload_level(logger::Level::Debug);
  ipc_client::IpcMessage message;
  message.message_type = pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO;
  message.payload.assign(64, 'p');
  for (auto _ : state) ipc_client::log_received(message);
}
BENCHMARK(BM_ReceivedFrameRecord);

}  // namespace

BENCHMARK_MAIN();
