// PTP/IP packet encoding and parsing, per packet.
#include <benchmark/benchmark.h>

#include "wire.h"

namespace {

using namespace zv::nikon;

void BM_EncodeOperationRequest(benchmark::State& s) {
  OperationRequest r{op::GetPartialObject, 1234, 3, {7, 1048576, 1048576}};
  // DoNotOptimize keeps the compiler from dropping an encoding whose result nobody reads.
  for (auto _ : s) benchmark::DoNotOptimize(encode_operation_request(r));
}
BENCHMARK(BM_EncodeOperationRequest);

void BM_ParseOperationResponse(benchmark::State& s) {
  Bytes p;
  // The length counts its own field: 4 + 4 + 2 + 4 + 4 + 4 = 22. Adding or removing a field means
  // changing it.
  put_u32(p, 22);
  put_u32(p, 7);
  put_u16(p, 0x2001);
  put_u32(p, 1234);
  put_u32(p, 1);
  put_u32(p, 2);
  for (auto _ : s) benchmark::DoNotOptimize(parse_operation_response(p));
}
BENCHMARK(BM_ParseOperationResponse);

void BM_ParseEvent(benchmark::State& s) {
  Bytes p;
  // 4 + 4 + 2 + 4 + 4 = 18, with one value after the third 4-byte field.
  put_u32(p, 18);
  put_u32(p, 8);
  put_u16(p, 0x4002);
  put_u32(p, 9);
  put_u32(p, 77);
  for (auto _ : s) benchmark::DoNotOptimize(classify_event(parse_event_packet(p).value()));
}
BENCHMARK(BM_ParseEvent);

void BM_InitCommandRoundTrip(benchmark::State& s) {
  Guid g{};
  Bytes ack;
  // Placeholder for the length, known only once the name has been encoded.
  put_u32(ack, 0);
  put_u32(ack, 2);
  put_u32(ack, 1);
  ack.insert(ack.end(), g.begin(), g.end());
  encode_ucs2_string("Z 8", ack);
  put_u32(ack, 0x00010000);
  // Overwrites just the lowest byte of the little-endian length; the other three stay 0, so the
  // packet must remain under 256 bytes.
  ack[0] = static_cast<std::uint8_t>(ack.size());
  for (auto _ : s) {
    benchmark::DoNotOptimize(encode_init_command_request("poste-cabinet-01", g));
    benchmark::DoNotOptimize(parse_init_command_ack(ack));
  }
}
BENCHMARK(BM_InitCommandRoundTrip);

}  // namespace

BENCHMARK_MAIN();
