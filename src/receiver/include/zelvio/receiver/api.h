// The practice server's HTTPS API as the workstation uses it: the records of its answers and
// requests, and the headers of a paired request. Answer records ignore unknown keys; a
// missing required key or a value of the wrong type makes the whole answer invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::receiver {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr const char* kClientType = "desktop-cabinet";

struct CertResponse {
  std::string pem;
  std::string fingerprint;
  static Result<CertResponse> from_json(const json& j);
};

// Only "fingerprint": what discovery reads of GET /cert.
struct CertFingerprint {
  std::string fingerprint;
  static Result<CertFingerprint> from_json(const json& j);
};

struct VersionResponse {
  std::optional<std::string> name;
  std::string version;
  static Result<VersionResponse> from_json(const json& j);
};

struct PairRequest {
  std::string code;
  std::string device_id;
  std::string practitioner_id;
  std::optional<std::string> practitioner_label;
  std::string client_type = kClientType;
  std::string label;
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  ordered_json to_json() const;
};

struct PairResponse {
  std::string poste_id;
  std::string token;
  std::optional<std::string> cabinet_id;
  std::string receiver_version;
  std::uint32_t protocol_version = 0;
  std::optional<std::string> receiver_id;
  static Result<PairResponse> from_json(const json& j);
};

struct SyncMeta {
  std::optional<std::string> receiver_id;
  std::optional<std::string> cabinet_id;
  std::string receiver_version;
  std::uint32_t protocol_version = 0;
  std::int64_t server_seq = 0;
  std::int64_t cursor = 0;
  std::string practitioner_id;
  std::optional<std::uint64_t> disk_total_bytes;
  std::optional<std::uint64_t> disk_free_bytes;
  bool accepting_writes = true;
  bool disk_low = false;
  static Result<SyncMeta> from_json(const json& j);
};

struct PushRow {
  std::string table_name;
  std::string record_id;
  std::string row_updated_at;
  std::string payload_json;
  std::optional<std::string> media_hash;  // the key is left out when absent
  ordered_json to_json() const;
};

struct PushResponse {
  std::uint64_t accepted = 0;
  std::uint64_t ignored = 0;
  std::int64_t server_seq = 0;
  static Result<PushResponse> from_json(const json& j);
};

struct PulledRow {
  std::int64_t server_seq = 0;
  std::string table_name;
  std::string record_id;
  std::string row_updated_at;
  std::string payload_json;
  std::string origin_device_id;
  static Result<PulledRow> from_json(const json& j);
};

struct PullResponse {
  std::vector<PulledRow> rows;
  std::int64_t server_seq = 0;
  static Result<PullResponse> from_json(const json& j);
};

struct StateResp {
  bool complete = false;
  std::uint64_t partialBytes = 0;
  static Result<StateResp> from_json(const json& j);
};

// "Authorization: Bearer <token>" and "X-Client-Type: desktop-cabinet", for paired requests.
std::vector<std::pair<std::string, std::string>> paired_headers(const std::string& token);

}  // namespace zv::receiver
