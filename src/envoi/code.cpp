/*
 * Creates, lists and cancels send codes on the practice server. Each operation first finds a
 * usable pairing, then resolves a route and builds a client for it, and then sends its request
 * with the headers made from the route's token. Creating a code also needs the server's alias and
 * the photo list, both settled before anything goes over the network. Failures come back as French
 * sentences meant for the user, with transport errors and server answers worded by separate
 * functions.
 */
#include "zelvio/envoi/code.h"

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/envoi/row_source.h"
#include "zelvio/receiver/api.h"
#include "zelvio/sync_proto/codes.h"
#include "zelvio/sync_proto/envoi_rows.h"

namespace zv::envoi {
namespace {

using namespace receiver;

constexpr const char* kLog = "zelvio_lib::envoi::code";
constexpr const char* kUpdate =
    "Le serveur du cabinet doit être mis à jour pour envoyer par code. Contactez-nous.";

// Keeps two pairings on purpose: the one the caller passed in, used to explain failures, and the
// one inside the resolved route, whose address, token and fingerprint are used for the connection.
struct Connected {
  ReceiverPairing pairing;
  ResolvedRoute route;
  HttpClient client;
  std::string url(const std::string& path) const {
    return "https://" + route.pairing.address + path;
  }
  HttpRequest request(std::string method, const std::string& path) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = url(path);
    r.headers = paired_headers(route.pairing.token);
    return r;
  }
};

Result<Connected> connect_practice_server(const ReceiverPairing& pairing,
                                          const std::optional<RemoteParams>& remote) {
  // The route must come first, since the client is built with the fingerprint of the resolved
  // pairing, not of the one passed in.
  ZV_TRY(ResolvedRoute route, resolve_route(pairing, remote));
  ZV_TRY(HttpClient client, receiver_http_client(route.pairing.certFingerprint, std::nullopt));
  return Connected{pairing, std::move(route), std::move(client)};
}

std::string explain_send_failure(const Connected& c, const HttpError& e) {
  // The cached route is dropped on every transport failure, before an explanation is sought. An
  // explanation tied to the route wins over the general sentence with the error chain.
  forget_cached_route(c.pairing.certFingerprint);
  if (auto relay = explain_route_failure(c.pairing, c.route.via)) return *relay;
  return "Serveur du cabinet injoignable : " + describe_error_chain(e);
}

// Sends and reads a 2xx answer as T; every failure worded for the user.
template <class T>
Result<T> exchange(const Connected& c, const HttpRequest& req) {
  auto sent = c.client.send(req);
  // Transport errors and server answers are kept apart: the first may be explained by the route,
  // the second by the HTTP status.
  if (auto* e = std::get_if<HttpError>(&sent)) return fail(explain_send_failure(c, *e));
  auto read = read_server_json<T>(std::get<HttpResponse>(sent));
  if (auto* e = std::get_if<ServerAnswerError>(&read)) return fail(explain_envoi_status(*e));
  return std::move(std::get<T>(read));
}

struct CodePhotos {
  std::vector<std::string> ids;
  std::uint32_t catalogue = 0;
};

Result<CodePhotos> collect_code_photos(catalog::CatalogState& state, const CreerCodeArgs& a) {
  // The guard lives until the function returns, so the schema version and the case row are read
  // under the same lock.
  ZV_TRY(auto guard, lock_catalog(state));
  CodePhotos out;
  ZV_TRY(out.catalogue, read_schema_version((*guard)->conn));
  // An explicit photo list wins over the case, which is then not looked up.
  if (a.photoIds) {
    out.ids = *a.photoIds;
  } else if (!a.caseId) {
    return fail("Rien à envoyer.");
  } else {
    CatalogRowSource source((*guard)->conn);
    ZV_TRY(auto row, source.row_by_id("clinical_cases", *a.caseId));
    if (!row) return fail("Ce cas clinique n'existe plus.");
    out.ids = sync_proto::string_list_from_json(row->value("photo_ids", json()));
  }
  // Tested after both branches, so it covers an empty list from the caller as well as a case
  // without photos.
  if (out.ids.empty()) return fail("Aucune photo à envoyer.");
  return out;
}

}  // namespace

Result<ReceiverPairing> require_pairing(const std::string& practitioner_id) {
  ReceiverPairing p = pairing_for_practitioner(practitioner_id);
  if (!p.usable()) return fail("Ce poste n'est relié à aucun serveur de cabinet.");
  return p;
}

Result<std::string> find_envoi_alias(const ReceiverPairing& pairing,
                                     const std::vector<ServeurCabinet>& serveurs) {
  // Points into the caller's vector, so the alias is copied out on return.
  const ServeurCabinet* found = nullptr;
  // A known receiver id must match exactly, with no fallback to another server. Without an id, a
  // single server is taken as the right one, while two or more are ambiguous and count as not
  // found.
  if (pairing.receiverId) {
    for (const auto& s : serveurs)
      if (s.id == *pairing.receiverId) {
        found = &s;
        break;
      }
  } else if (serveurs.size() == 1) {
    found = &serveurs[0];
  }
  if (!found)
    return fail("Le serveur du cabinet n'est pas encore connu du cloud Zelvio. Contactez-nous.");
  // A missing alias and a malformed one get the same answer, that the server needs an update.
  if (!found->envoiAlias || !sync_proto::is_valid_envoi_id(*found->envoiAlias))
    return fail(kUpdate);
  return *found->envoiAlias;
}

// Drops every character but hex digits and the hyphen, so an id cannot add a slash or a query to
// the URL: "12/ab?x" becomes "12ab".
std::string envoi_id_path_segment(const std::string& id) {
  std::string out;
  for (char c : id)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')
      out.push_back(c);
  return out;
}

std::string explain_envoi_status(const ServerAnswerError& e) {
  if (e.status == 401) return "Ce poste a été révoqué sur le serveur. Refaites l'appairage.";
  // On these routes 404 and 405 are taken to mean that the server does not offer them yet. A
  // caller for which 404 has another meaning must test it before calling, as envoi_annuler_code
  // does.
  if (e.status == 404 || e.status == 405) return kUpdate;
  return e.message;
}

Result<sync_proto::ResultatCode> envoi_creer_code(catalog::CatalogState& state,
                                                  const CreerCodeArgs& a,
                                                  const std::string& appli) {
  // The checks that need no connection run first, so a missing pairing, alias or photo is reported
  // without contacting the server.
  ZV_TRY(ReceiverPairing pairing, require_pairing(a.practitionerId));
  ZV_TRY(std::string alias, find_envoi_alias(pairing, a.serveurs));
  ZV_TRY(CodePhotos photos, collect_code_photos(state, a));

  sync_proto::DemandeEnvoi d;
  d.photoIds = photos.ids;
  d.titre = a.titre;
  d.garderIdentite = a.garderIdentite;
  d.jours = a.jours;
  d.emetteur = a.emetteur;
  // The catalogue's schema version travels with the request, as read together with the photo ids.
  d.catalogue = photos.catalogue;
  d.appli = appli;

  ZV_TRY(Connected c, connect_practice_server(pairing, a.remote));
  HttpRequest req = c.request("POST", "/envois");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_compact(d.to_json());
  ZV_TRY(sync_proto::EnvoiCree cree, exchange<sync_proto::EnvoiCree>(c, req));

  constexpr const char* kIncoherent =
      "Le serveur du cabinet a répondu un code incohérent. Réessayez.";
  // The check value is computed again from the returned secret and the fingerprint of the route in
  // use. If it differs from the server's, no code is shown, because its parts would not agree.
  auto check = sync_proto::envoi_check_value(cree.secret, c.route.pairing.certFingerprint);
  if (!check || *check != cree.controle) return fail(kIncoherent);
  // The final code joins three parts: the alias from the server list, then the secret and the
  // check value from the answer.
  auto code = sync_proto::validate_envoi_code_parts(alias, cree.secret, cree.controle);
  if (!code) return fail(kIncoherent);

  // Logs the photo count and the route, but not the code or its secret.
  ZV_INFO(kLog, "[Envoi] code créé ({} photo(s), via {})", cree.photos,
          c.route.via == ReceiverRoute::Lan ? "Lan" : "Relay");
  sync_proto::ResultatCode out;
  out.id = cree.id;
  out.code = sync_proto::format_envoi_code(*code);
  out.expireLe = cree.expireLe;
  out.photos = cree.photos;
  out.poids = cree.poids;
  out.avertissements = std::move(cree.avertissements);
  return out;
}

Result<std::vector<sync_proto::EnvoiResume>> envoi_mes_envois(
    const std::string& practitioner_id, const std::optional<RemoteParams>& remote) {
  ZV_TRY(ReceiverPairing pairing, require_pairing(practitioner_id));
  ZV_TRY(Connected c, connect_practice_server(pairing, remote));
  ZV_TRY(sync_proto::ListeEnvois list,
         exchange<sync_proto::ListeEnvois>(c, c.request("GET", "/envois")));
  return std::move(list.envois);
}

Status envoi_annuler_code(const std::string& practitioner_id,
                          const std::optional<RemoteParams>& remote, const std::string& id) {
  ZV_TRY(ReceiverPairing pairing, require_pairing(practitioner_id));
  ZV_TRY(Connected c, connect_practice_server(pairing, remote));
  // Sent directly instead of through exchange(), because success is judged by the status alone and
  // 404 needs its own sentence.
  auto sent = c.client.send(c.request("DELETE", "/envois/" + envoi_id_path_segment(id)));
  if (auto* e = std::get_if<HttpError>(&sent)) return fail(explain_send_failure(c, *e));
  const auto& resp = std::get<HttpResponse>(sent);
  if (resp.status >= 200 && resp.status <= 299) {
    ZV_INFO(kLog, "[Envoi] code annulé");
    return {};
  }
  auto read = read_server_json_value(resp);
  // Here 404 concerns the one send named in the path, so it must be caught before
  // explain_envoi_status() turns it into a request to update the server.
  if (resp.status == 404) return fail("Cet envoi est déjà retiré, expiré ou annulé.");
  if (auto* e = std::get_if<ServerAnswerError>(&read)) return fail(explain_envoi_status(*e));
  // Reached when the status is not a success but the body was read without an error. The status
  // alone is then passed on, so 401 and 405 keep their sentences.
  return fail(explain_envoi_status({"", static_cast<std::uint16_t>(resp.status)}));
}

}  // namespace zv::envoi
