// Bytes from a camera's PTP/IP connections: each packet parser, then the datasets of a data
// phase (device and object information, handle lists, the transfer state); the same bytes as
// the command channel's answer to a transaction with a data phase, and as the event channel's
// stream arriving in small pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "wire.h"

namespace {

using namespace zv::nikon;

void parse_datasets(ByteView bytes) {
  if (auto info = parse_device_info(bytes); !info) (void)info.error().text();
  (void)parse_object_info(bytes);
  (void)read_u32_array(bytes);
  (void)parse_advanced_transfer_state(bytes);
}

void gather_data_phase(ByteView bytes) {
  DataPhase phase;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    auto len = packet_length(bytes.subspan(at, 4), kMaxCommandPacket);
    if (!len || len.value() > bytes.size() - at) return;
    auto done = phase.take(bytes.subspan(at, len.value()));
    if (!done) {
      (void)done.error().text();
      return;
    }
    if (done.value()) {
      parse_datasets(phase.reply().data);
      return;
    }
    at += len.value();
  }
}

void read_events(ByteView bytes) {
  constexpr std::size_t kPiece = 7;
  Bytes buf;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    auto piece = bytes.subspan(at, std::min(kPiece, bytes.size() - at));
    buf.insert(buf.end(), piece.begin(), piece.end());
    while (auto e = take_event(buf)) {
      if (!*e) {
        (void)e->error().text();
        return;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto ack = parse_init_command_ack(bytes))
    (void)guid_hex(ack.value().camera_guid);
  else
    (void)ack.error().text();
  (void)parse_operation_response(bytes);
  if (auto e = parse_event_packet(bytes)) (void)classify_event(e.value());
  parse_datasets(bytes);
  if (size >= 4) (void)read_ptp_string(bytes, get_u32(bytes, 0) % (size + 1));
  (void)hex_preview(bytes);
  gather_data_phase(bytes);
  read_events(bytes);
  return 0;
}
