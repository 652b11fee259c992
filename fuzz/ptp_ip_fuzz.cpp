// Bytes from a camera's PTP/IP connections: each packet parser, then the datasets of a data
// phase (device and object information, handle lists, the transfer state).
#include <cstddef>
#include <cstdint>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::nikon;
  const ByteView bytes(data, size);
  if (auto ack = parse_init_command_ack(bytes)) (void)guid_hex(ack.value().camera_guid);
  else (void)ack.error().text();
  (void)parse_operation_response(bytes);
  if (auto e = parse_event_packet(bytes)) (void)classify_event(e.value());
  if (auto info = parse_device_info(bytes); !info) (void)info.error().text();
  (void)parse_object_info(bytes);
  (void)read_u32_array(bytes);
  (void)parse_advanced_transfer_state(bytes);
  if (size >= 4) (void)read_ptp_string(bytes, get_u32(bytes, 0) % (size + 1));
  (void)hex_preview(bytes);
  return 0;
}
