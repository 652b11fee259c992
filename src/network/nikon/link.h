// Opening a camera link (two channels and the PTP/IP handshake) and the PTP session set-up.
#pragma once

#include "channel.h"

namespace zv::nikon {

// The failure of a whole set-up: a French message and whether the camera could not be
// reached at all (which sends a reconnection looking for it elsewhere).
struct SetupFailure {
  std::string message;
  bool unreachable = false;
  bool wrong_camera = false;  // another camera's GUID answered
};

Aw<TResult<ConnectionPtr>> connect_ptpip(std::string host_name, tcp::endpoint addr, Guid guid);

struct DeviceInfoReply {
  Bytes data;
  std::uint32_t next_transaction_id = 0;
};
Aw<TResult<DeviceInfoReply>> get_device_info_with_retry(PtpIpConnection& c,
                                                        std::uint32_t first_txn);

// Connect, GetDeviceInfo, OpenSession, DeviceReady. `expected_guid`, when given, must be the
// camera's GUID in its InitCommandAck, else the attempt fails as a refusal.
Aw<Expected<ConnectionPtr, SetupFailure>> connect_and_open_session(
    std::string host_name, tcp::endpoint addr, Guid guid,
    std::optional<Guid> expected_guid = std::nullopt);

Aw<TResult<OperationResponse>> send_confirm_pairing(PtpIpConnection& c, std::uint32_t& next_txn,
                                                    std::uint32_t value);

// A transaction of the set-up, bounded by the answer limit ("no answer within 10s").
Aw<TResult<OperationResponse>> bounded_transaction(PtpIpConnection& c, OperationRequest r);
Aw<TResult<DataReply>> bounded_data_transaction(PtpIpConnection& c, OperationRequest r);

// Logs the inventory, or the parse failure under `prefix`.
void log_inventory(ByteView data, const char* prefix);

}  // namespace zv::nikon
