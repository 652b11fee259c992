/*
 * Pairs this workstation with a server and reports how that link is doing. The order is inspect,
 * pair, status: receiver_inspect reads the server's certificate and returns its fingerprint,
 * receiver_pair takes that fingerprint back as the expected one, checks the certificate again and
 * trades the code for a token, and receiver_status later uses the stored pairing to ask the server
 * for its state. The saved ReceiverPairing is what the last two steps share.
 */
#include "zelvio/receiver/connection.h"

#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/core/time.h"
#include "zelvio/identity/identity.h"
#include "zelvio/receiver/api.h"
#include "zelvio/receiver/client.h"
#include "zelvio/sync_proto/codes.h"

namespace zv::receiver {
namespace {

constexpr const char* kLog = "zelvio_lib::receiver";

// The answer as the record T, or the user's text of why not.
template <class T>
Result<T> answer_as(const HttpResponse& r) {
  // The answer is a variant of record or error; once the error case has returned, the record can
  // be moved out.
  auto v = read_server_json<T>(r);
  if (auto* e = std::get_if<ServerAnswerError>(&v)) return fail(e->text());
  return std::move(std::get<T>(v));
}

}  // namespace

ordered_json ReceiverInspection::to_json() const {
  ordered_json j;
  j["address"] = address;
  j["certFingerprint"] = certFingerprint;
  j["certFingerprintHuman"] = certFingerprintHuman;
  j["receiverVersion"] = opt_json(receiverVersion);
  j["protocolVersion"] = opt_json(protocolVersion);
  return j;
}

// The same keys are written whether or not the workstation is paired, so a reader can rely on
// their presence; a route that was not chosen shows as null in via.
ordered_json ReceiverStatus::to_json() const {
  ordered_json j;
  j["paired"] = paired;
  j["address"] = address;
  j["label"] = label;
  j["certFingerprintHuman"] = certFingerprintHuman;
  j["practitionerId"] = practitionerId;
  j["online"] = online;
  j["receiverVersion"] = opt_json(receiverVersion);
  j["serverSeq"] = opt_json(serverSeq);
  j["cursor"] = opt_json(cursor);
  j["error"] = opt_json(error);
  j["via"] = via ? ordered_json(route_text(*via)) : ordered_json(nullptr);
  j["remote"] = remote;
  j["remoteCapable"] = remoteCapable;
  return j;
}

// A host name that can't be read and one that is empty both lead to the fixed label, so the result
// is not empty.
std::string default_pairing_label() {
  auto name = identity::get_hostname_body();
  return name && !name->empty() ? *name : "Poste Zelvio";
}

Result<ReceiverInspection> receiver_inspect(const std::string& raw_address) {
  const std::string address = trim_unicode(raw_address);
  if (address.empty()) return fail("Indiquez l'adresse du serveur cabinet.");
  ZV_TRY(HttpClient client, inspection_http_client());
  auto r = client.send(http_get("https://" + address + "/cert"));
  if (auto* e = std::get_if<HttpError>(&r))
    return fail("Serveur injoignable à " + address + " — vérifiez l'adresse. (" +
                describe_error_chain(*e) + ")");
  ZV_TRY(CertResponse cert, answer_as<CertResponse>(std::get<HttpResponse>(r)));
  // The fingerprint is computed again from the certificate itself; the one the server states is
  // accepted only if both texts are identical.
  ZV_TRY(std::string computed, fingerprint_from_pem(cert.pem));
  if (computed != cert.fingerprint)
    return fail("Réponse incohérente du serveur (empreinte ≠ certificat). Appairage refusé.");
  // The version is a bonus: a failed request, text that isn't JSON or a record that doesn't fit
  // leaves it empty, and the inspection still succeeds.
  std::optional<std::string> version;
  auto vr = client.send(http_get("https://" + address + "/version"));
  if (auto* resp = std::get_if<HttpResponse>(&vr))
    if (auto j = parse_json_strict(decoded_body(*resp)))
      if (auto v = VersionResponse::from_json(*j)) version = v->version;
  return ReceiverInspection{address, cert.fingerprint, human_fingerprint(cert.fingerprint), version,
                            PROTOCOL_VERSION};
}

// Each check below returns before the code is sent. The pairing is saved only after the server has
// accepted the code, and the returned status is built from what was saved.
Result<ReceiverStatus> receiver_pair(const PairArgs& a) {
  const std::string address = trim_unicode(a.address);
  const std::string code = sync_proto::normalize_code(a.code);
  // Only a remote pairing ties the code to the expected fingerprint, and it does so before any
  // request goes out.
  if (a.remote && !sync_proto::pairing_code_matches(code, a.expectedFingerprint))
    return fail(
        "Ce code ne correspond pas au serveur joint. Vérifiez le code (16 caractères, "
        "généré au cabinet avec « Pour un poste hors du cabinet »). S'il est correct, "
        "n'appairez pas : le serveur joint n'est pas celui de votre cabinet.");
  if (trim_unicode(a.practitionerId).empty())
    return fail("Aucun praticien associé à ce compte. Reconnectez-vous avant d'appairer ce poste.");
  ZV_TRY(HttpClient inspect, inspection_http_client());
  // The certificate is fetched anew because the server may have changed since the inspection. Its
  // fingerprint is compared without regard to letter case, so "AB12" matches "ab12".
  auto r = inspect.send(http_get("https://" + address + "/cert"));
  if (auto* e = std::get_if<HttpError>(&r))
    return fail("Serveur injoignable : " + describe_error_chain(*e));
  ZV_TRY(CertResponse cert, answer_as<CertResponse>(std::get<HttpResponse>(r)));
  if (ascii_lower_text(cert.fingerprint) != ascii_lower_text(trim_unicode(a.expectedFingerprint)))
    return fail(
        "L'empreinte du serveur a changé depuis la vérification. Appairage annulé — un "
        "autre appareil se fait peut-être passer pour le serveur du cabinet.");
  ZV_TRY(std::string computed, fingerprint_from_pem(cert.pem));
  if (computed != cert.fingerprint)
    return fail("Réponse incohérente du serveur. Appairage refusé.");
  ZV_TRY(std::string device, identity::get_hardware_id_body());
  // A label of blanks counts as none. Otherwise the text is kept as given, including spaces around
  // it, unlike practitioner_label, which is sent trimmed.
  const std::string label =
      a.label && !trim_unicode(*a.label).empty() ? *a.label : default_pairing_label();
  // From here on requests use a client built for the fingerprint just checked; the pairing code
  // goes out through this one and not through the inspection client.
  ZV_TRY(HttpClient pinned, receiver_http_client(cert.fingerprint, std::nullopt));

  PairRequest req;
  req.code = code;
  req.device_id = device;
  req.practitioner_id = a.practitionerId;
  if (a.practitionerLabel)
    if (std::string t = trim_unicode(*a.practitionerLabel); !t.empty()) req.practitioner_label = t;
  req.label = label;
  // http_get only prepares the URL and headers; the method and body are then replaced to make it a
  // POST.
  HttpRequest post =
      http_get("https://" + address + "/pair", {{"Content-Type", "application/json"}});
  post.method = "POST";
  post.body = dump_compact(req.to_json());
  auto pr = pinned.send(post);
  if (auto* e = std::get_if<HttpError>(&pr))
    return fail("Appairage impossible : " + describe_error_chain(*e));
  ZV_TRY(PairResponse answer, answer_as<PairResponse>(std::get<HttpResponse>(pr)));

  ReceiverPairing p;
  // A remote pairing is stored with an empty address, which the log line below also tests for.
  p.address = a.remote ? std::string() : address;
  p.certPem = cert.pem;
  p.certFingerprint = cert.fingerprint;
  p.token = answer.token;
  p.posteId = answer.poste_id;
  p.practitionerId = a.practitionerId;
  p.label = label;
  p.pairedAt = format_rfc3339(wall_now(), SecondsFormat::AutoSi, false);
  // The server's own id wins; the id given for the remote pairing is the fallback. With neither,
  // the pairing works but remoteCapable stays false.
  p.receiverId = answer.receiver_id
                     ? answer.receiver_id
                     : (a.remote ? std::optional(a.remote->receiverId) : std::nullopt);
  p.remote = a.remote.has_value();
  ZV_TRY_VOID(save_pairing(p));
  ZV_INFO(kLog, "[Receiver] poste appairé au serveur {} ({})",
          p.address.empty() ? "du cabinet" : p.address,
          p.remote ? "depuis l'extérieur" : "au cabinet");

  ReceiverStatus s;
  s.paired = true;
  s.address = p.address;
  s.label = p.label;
  s.certFingerprintHuman = human_fingerprint(p.certFingerprint);
  s.practitionerId = p.practitionerId;
  // No further request is made: the server has just answered the POST, so it counts as online.
  s.online = true;
  s.via = p.remote ? ReceiverRoute::Relay : ReceiverRoute::Lan;
  s.remote = p.remote;
  s.remoteCapable = p.receiverId.has_value();
  return s;
}

// Returns a status in every case and reports trouble in its error field. Without a usable pairing
// the record keeps its defaults; after that point the stored details are filled in first, so they
// are present even when the server can't be reached.
ReceiverStatus receiver_status(const std::string& practitioner_id,
                               const std::optional<RemoteParams>& remote) {
  const ReceiverPairing stored = pairing_for_practitioner(practitioner_id);
  ReceiverStatus s;
  if (!stored.usable()) return s;
  s.paired = true;
  s.address = stored.address;
  s.label = stored.label;
  s.certFingerprintHuman = human_fingerprint(stored.certFingerprint);
  s.practitionerId = stored.practitionerId;
  s.remote = stored.remote;
  s.remoteCapable = stored.receiverId.has_value();

  auto route = resolve_route(stored, remote);
  if (!route) {
    s.error = route.error();
    return s;
  }
  s.via = route->via;
  auto client = receiver_http_client(route->pairing.certFingerprint, std::nullopt);
  if (!client) {
    s.error = client.error();
    return s;
  }
  // Address and token come from the route's pairing, not from the stored one, whose address may be
  // empty.
  auto r = client->send(http_get("https://" + route->pairing.address + "/sync/meta",
                                 paired_headers(route->pairing.token)));
  if (auto* e = std::get_if<HttpError>(&r)) {
    // The cached route just failed, so it is dropped before the failure is explained. A text from
    // explain_route_failure is preferred to the bare transport error.
    forget_cached_route(stored.certFingerprint);
    auto relay = explain_route_failure(stored, route->via);
    s.error = relay ? *relay : "Serveur injoignable : " + describe_error_chain(*e);
    return s;
  }
  const auto& resp = std::get<HttpResponse>(r);
  auto meta = read_server_json<SyncMeta>(resp);
  if (auto* e = std::get_if<ServerAnswerError>(&meta)) {
    // Status 401 means the token is no longer accepted, and the user gets told to pair again
    // instead of seeing the server's text.
    s.error = resp.status == 401 ? "Ce poste a été révoqué sur le serveur. Refaites l'appairage."
                                 : e->text();
    return s;
  }
  const auto& m = std::get<SyncMeta>(meta);
  s.online = true;
  s.receiverVersion = m.receiver_version;
  s.serverSeq = m.server_seq;
  s.cursor = m.cursor;
  // A pairing stored without the server's id, or with another one, takes the id from this answer.
  // Failing to save it is only logged, since the status itself is still right.
  if (m.receiver_id && stored.receiverId != m.receiver_id) {
    s.remoteCapable = true;
    ReceiverPairing learnt = stored;
    learnt.receiverId = m.receiver_id;
    if (auto st = save_pairing(learnt); !st)
      ZV_WARN(kLog, "[Receiver] identifiant du serveur non mémorisé : {}", st.error());
  }
  return s;
}

}  // namespace zv::receiver
