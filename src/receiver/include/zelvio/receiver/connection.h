// Inspection of a practice server, pairing with it, and the receiver status. Each call
// blocks its caller on the network (the commands run them as tasks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/receiver/route.h"

namespace zv::receiver {

struct ReceiverInspection {
  std::string address;
  std::string certFingerprint;
  std::string certFingerprintHuman;
  std::optional<std::string> receiverVersion;
  std::optional<std::uint32_t> protocolVersion;
  ordered_json to_json() const;
};

struct ReceiverStatus {
  bool paired = false;
  std::string address;
  std::string label;
  std::string certFingerprintHuman;
  std::string practitionerId;
  bool online = false;
  std::optional<std::string> receiverVersion;
  std::optional<std::int64_t> serverSeq;
  std::optional<std::int64_t> cursor;
  std::optional<std::string> error;
  std::optional<ReceiverRoute> via;
  bool remote = false;
  bool remoteCapable = false;
  ordered_json to_json() const;
};

struct PairArgs {
  std::string address;
  std::string expectedFingerprint;
  std::string code;
  std::string practitionerId;
  std::optional<std::string> practitionerLabel;
  std::optional<std::string> label;
  std::optional<RemotePairParams> remote;
};

// The computer's host name, else "Poste Zelvio".
std::string default_pairing_label();

Result<ReceiverInspection> receiver_inspect(const std::string& address);
Result<ReceiverStatus> receiver_pair(const PairArgs& args);
// Never fails: every failure is the record's "error".
ReceiverStatus receiver_status(const std::string& practitioner_id,
                               const std::optional<RemoteParams>& remote);

}  // namespace zv::receiver
