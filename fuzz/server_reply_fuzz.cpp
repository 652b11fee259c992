// An answer of the practice server, or of the relay for a pickup: the first byte picks the
// status, the first line after it is the Content-Type, the rest the body. Read as each record
// the clients expect, with the sentences made of refusals; and the servers' discovery
// announces; the sync's reading of a push refusal.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <variant>

#include "push_refusal.h"
#include "zelvio/envoi/code.h"
#include "zelvio/envoi/retrait.h"
#include "zelvio/receiver/api.h"
#include "zelvio/receiver/client.h"
#include "zelvio/receiver/discovery.h"
#include "zelvio/sync_proto/envoi_records.h"

namespace {

using namespace zv;
using receiver::HttpResponse;

template <class T>
void read_as(const HttpResponse& r) {
  auto v = receiver::read_server_json<T>(r);
  if (auto* e = std::get_if<receiver::ServerAnswerError>(&v)) (void)envoi::explain_envoi_status(*e);
}

constexpr long kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 405, 409,
                              410, 413, 429, 500, 502, 503, 302, 422};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  HttpResponse r;
  r.status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nl = rest.find('\n');
  r.content_type = rest.substr(0, nl);
  r.body = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  (void)receiver::decoded_body(r);
  read_as<receiver::CertResponse>(r);
  read_as<receiver::CertFingerprint>(r);
  read_as<receiver::VersionResponse>(r);
  read_as<receiver::PairResponse>(r);
  read_as<receiver::SyncMeta>(r);
  if (auto push = receiver::read_server_json<receiver::PushResponse>(r);
      auto* e = std::get_if<receiver::ServerAnswerError>(&push))
    (void)receiver::refused_push_table(*e);
  read_as<receiver::PullResponse>(r);
  read_as<receiver::StateResp>(r);
  read_as<sync_proto::EnvoiCree>(r);
  read_as<sync_proto::ListeEnvois>(r);
  read_as<sync_proto::RetraitEnvoi>(r);
  if (r.status >= 300) (void)envoi::read_pickup_refusal(r, r.status);
  (void)envoi::relay_refusal_message(r.body);
  (void)receiver::DiscoveryMsg::decode(r.body);
  return 0;
}
