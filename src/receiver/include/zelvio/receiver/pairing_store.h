// The workstation's pairings with practice servers, one per practitioner, in
// receiver_pairing.json of the per-machine settings folder. Nothing is cached: every call
// reads the file anew. Each load-change-write runs under one process-wide lock, and the file
// is replaced by rename, so concurrent callers never lose each other's changes.
//
// Bearer tokens are kept sealed in the file (host::protect); in memory they are in the clear.
// A token found in the clear is sealed and written back by the first load; one that this user
// cannot open reads as empty (the pairing is then not usable) and is written back unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/sync_proto/codes.h"

namespace zv::receiver {

struct ReceiverPairing {
  std::string address;
  std::string certPem;
  std::string certFingerprint;
  std::string token;  // in the clear; never logged
  std::string posteId;
  std::string practitionerId;
  std::string label;
  std::string pairedAt;
  std::optional<std::string> receiverId;
  bool remote = false;

  // The token as the file holds it (sealed), kept so that a token that cannot be opened is
  // written back as it was. Not part of the record's JSON in memory.
  std::string stored_token;

  // Token and certificate present, and an address or a receiver id to reach the server by.
  bool usable() const;
  // The eight texts are required; receiverId and remote may be missing.
  static Result<ReceiverPairing> from_json(const json& j);
  // `token` is written as given (the caller puts the sealed form in).
  ordered_json to_json(const std::string& token_text) const;
};

using PairingMap = std::map<std::string, ReceiverPairing>;

// Never fails: an unreadable or undecodable file gives no pairings.
PairingMap load_pairings();
Status write_pairings_file(const PairingMap& pairings);
// Refuses a practitioner id that is blank once trimmed.
Status save_pairing(const ReceiverPairing& pairing);
// A copy of the practitioner's pairing (id trimmed), or the empty record.
ReceiverPairing pairing_for_practitioner(const std::string& practitioner_id);
Status remove_pairing(const std::string& practitioner_id);
// remove_pairing, then the log line that the workstation forgot the pairing.
Status forget_pairing(const std::string& practitioner_id);

using sync_proto::trim_unicode;

}  // namespace zv::receiver
