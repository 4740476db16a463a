// Cost of rendering frames for the debug log, and of building a descriptor pool (which the
// shared pool saves on every frame).
#include <benchmark/benchmark.h>

#include "base/ipc_describe.h"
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

}  // namespace

BENCHMARK_MAIN();
