// Sending a case by code: the practice server keeps the envoi, this workstation answers the
// pickup code once its check part matches the server's pinned certificate. Also the list of
// the envois kept there and their withdrawal. Every call blocks on the network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/result.h"
#include "zelvio/receiver/client.h"
#include "zelvio/receiver/route.h"
#include "zelvio/sync_proto/envoi_records.h"

namespace zv::envoi {

using receiver::RemoteParams;
using sync_proto::ServeurCabinet;

struct CreerCodeArgs {
  std::string practitionerId;
  std::optional<RemoteParams> remote;
  std::vector<ServeurCabinet> serveurs;
  std::optional<std::string> caseId;
  std::optional<std::vector<std::string>> photoIds;
  std::string titre;
  bool garderIdentite = false;
  std::uint32_t jours = 0;
  std::optional<std::string> emetteur;
};

// The pairing, when it has a token, a certificate and an address or receiver id.
Result<receiver::ReceiverPairing> require_pairing(const std::string& practitioner_id);
// The alias of the practice server the pairing names among `serveurs`.
Result<std::string> find_envoi_alias(const receiver::ReceiverPairing& pairing,
                                     const std::vector<ServeurCabinet>& serveurs);
// Keeps 0-9, a-f, A-F and "-" of an envoi id, in order.
std::string envoi_id_path_segment(const std::string& id);
// 401, 404/405 become their own sentences; every other failure keeps its text.
std::string explain_envoi_status(const receiver::ServerAnswerError& e);

Result<sync_proto::ResultatCode> envoi_creer_code(catalog::CatalogState& state,
                                                  const CreerCodeArgs& args,
                                                  const std::string& appli);
Result<std::vector<sync_proto::EnvoiResume>> envoi_mes_envois(
    const std::string& practitioner_id, const std::optional<RemoteParams>& remote);
Status envoi_annuler_code(const std::string& practitioner_id,
                          const std::optional<RemoteParams>& remote, const std::string& id);

}  // namespace zv::envoi
