/*
 * Turns the receiver's JSON answers into typed records and builds the JSON and headers sent to it.
 * The from_json methods share one path: read_object refuses anything but an object, a lambda names
 * the record's keys and the fields they fill, and FieldReader::finish yields either the filled
 * record or an error. The to_json methods go the other way through ordered_json, which writes keys
 * in the order they are assigned. Nothing is kept between calls.
 */
#include "zelvio/receiver/api.h"

namespace zv::receiver {
namespace {

// Answer records are objects; a JSON reader's text names what was expected instead.
template <class T, class F>
Result<T> read_object(const json& j, const char* what, F&& fields) {
  // Checked before a reader or a T exists: for an array such as [] the lambda is not run and the
  // error is built from j and the label.
  if (!j.is_object()) return fail(invalid_type(j, what));
  T out;
  FieldReader r(j, what);
  // The lambda only records which key goes to which field; whether the record is good is settled
  // by finish, so its result has to be returned.
  fields(r, out);
  return r.finish(std::move(out));
}

}  // namespace

Result<CertResponse> CertResponse::from_json(const json& j) {
  return read_object<CertResponse>(j, "struct CertResponse", [](FieldReader& r, CertResponse& o) {
    r.req("pem", o.pem).req("fingerprint", o.fingerprint);
  });
}

Result<CertFingerprint> CertFingerprint::from_json(const json& j) {
  return read_object<CertFingerprint>(
      j, "struct CertResponse",
      [](FieldReader& r, CertFingerprint& o) { r.req("fingerprint", o.fingerprint); });
}

Result<VersionResponse> VersionResponse::from_json(const json& j) {
  // name is read with opt and version with req: an answer without a name is still accepted.
  return read_object<VersionResponse>(
      j, "struct VersionResponse",
      [](FieldReader& r, VersionResponse& o) { r.opt("name", o.name).req("version", o.version); });
}

ordered_json PairRequest::to_json() const {
  ordered_json j;
  j["code"] = code;
  j["device_id"] = device_id;
  j["practitioner_id"] = practitioner_id;
  // Without a label the key is still sent, with an explicit null. PushRow::to_json treats its
  // optional media_hash differently.
  j["practitioner_label"] =
      practitioner_label ? ordered_json(*practitioner_label) : ordered_json(nullptr);
  j["client_type"] = client_type;
  j["label"] = label;
  j["protocol_version"] = protocol_version;
  return j;
}

Result<PairResponse> PairResponse::from_json(const json& j) {
  return read_object<PairResponse>(j, "struct PairResponse", [](FieldReader& r, PairResponse& o) {
    r.req("poste_id", o.poste_id)
        .req("token", o.token)
        .req("cabinet_id", o.cabinet_id)
        .req("receiver_version", o.receiver_version)
        .req("protocol_version", o.protocol_version)
        .req("receiver_id", o.receiver_id);
  });
}

Result<SyncMeta> SyncMeta::from_json(const json& j) {
  // The nine keys read with req must be present. The two flags at the end are read with opt and
  // false as the fallback, so an answer that lacks them does not fail.
  return read_object<SyncMeta>(j, "struct SyncMeta", [](FieldReader& r, SyncMeta& o) {
    r.req("receiver_id", o.receiver_id)
        .req("cabinet_id", o.cabinet_id)
        .req("receiver_version", o.receiver_version)
        .req("protocol_version", o.protocol_version)
        .req("server_seq", o.server_seq)
        .req("cursor", o.cursor)
        .req("practitioner_id", o.practitioner_id)
        .req("disk_total_bytes", o.disk_total_bytes)
        .req("disk_free_bytes", o.disk_free_bytes)
        .opt("accepting_writes", o.accepting_writes, false)
        .opt("disk_low", o.disk_low, false);
  });
}

ordered_json PushRow::to_json() const {
  ordered_json j;
  j["table_name"] = table_name;
  j["record_id"] = record_id;
  j["row_updated_at"] = row_updated_at;
  j["payload_json"] = payload_json;
  // Without a hash the key is left out altogether, not sent as null.
  if (media_hash) j["media_hash"] = *media_hash;
  return j;
}

Result<PushResponse> PushResponse::from_json(const json& j) {
  return read_object<PushResponse>(j, "struct PushResponse", [](FieldReader& r, PushResponse& o) {
    r.req("accepted", o.accepted).req("ignored", o.ignored).req("server_seq", o.server_seq);
  });
}

Result<PulledRow> PulledRow::from_json(const json& j) {
  return read_object<PulledRow>(j, "struct PulledRow", [](FieldReader& r, PulledRow& o) {
    r.req("server_seq", o.server_seq)
        .req("table_name", o.table_name)
        .req("record_id", o.record_id)
        .req("row_updated_at", o.row_updated_at)
        .req("payload_json", o.payload_json)
        .req("origin_device_id", o.origin_device_id);
  });
}

Result<PullResponse> PullResponse::from_json(const json& j) {
  return read_object<PullResponse>(j, "struct PullResponse", [](FieldReader& r, PullResponse& o) {
    r.req("rows", o.rows).req("server_seq", o.server_seq);
  });
}

Result<StateResp> StateResp::from_json(const json& j) {
  return read_object<StateResp>(j, "struct StateResp", [](FieldReader& r, StateResp& o) {
    // partialBytes is spelled in camel case on the wire, unlike the snake case keys of the other
    // records; the string has to match exactly.
    r.req("complete", o.complete).req("partialBytes", o.partialBytes);
  });
}

// The token goes in exactly as given, with no trimming: "abc" gives "Authorization: Bearer abc".
std::vector<std::pair<std::string, std::string>> paired_headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"X-Client-Type", kClientType}};
}

}  // namespace zv::receiver
