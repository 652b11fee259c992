/*
 * Receives a package by code: it opens a tunnel through a relay, reads the manifest, downloads the
 * originals the catalogue lacks, builds a local package from them and imports it. pickup_envoi
 * parses the code and hands over to Pickup::run, which drives the steps in order. Downloads stay
 * in a folder derived from the code's secret, so a later try with the same code resumes there. A
 * process-wide flag carries cancellation into the transfers and the package build. Failures come
 * back as French messages for the user.
 */
#include "zelvio/envoi/retrait.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/http_status.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/envoi/import.h"
#include "zelvio/envoi/lecture.h"
#include "zelvio/envoi/paquet.h"
#include "zelvio/envoi/row_source.h"
#include "zelvio/host/paths.h"
#include "zelvio/receiver/pairing_store.h"
#include "zelvio/settings/proxy_settings.h"
#include "zelvio/sync_proto/codes.h"

namespace zv::envoi {
namespace {

using namespace receiver;
using sync_proto::EnvoiCode;

constexpr const char* kLog = "zelvio_lib::envoi::retrait";
constexpr const char* kUnreadable = "Réponse illisible du cabinet de votre confrère.";
constexpr const char* kCancelled = "Réception annulée.";

void emit_step(const host::App& app, const char* etape, std::int64_t fait, std::int64_t total) {
  ordered_json p;
  p["etape"] = etape;
  p["fait"] = fait;
  p["total"] = total;
  (void)app.emit("envoi:retrait", p);
}

bool is_2xx(long s) { return s >= 200 && s <= 299; }

// Two pickups of one code wait for each other instead of sharing the partial files.
std::shared_ptr<std::mutex> reception_lock(const std::string& folder) {
  // The map holds weak pointers, so a mutex lives only as long as some pickup keeps it. The guard
  // makes lookup and creation one step, or two threads could each get their own mutex.
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto& w = locks[folder];
  auto m = w.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    w = m;
  }
  return m;
}

// The folder name is the first 16 characters of a proof computed from the secret, so the same code
// leads back to the same partial files. A folder that already exists is no error.
Result<fs::path> pickup_reception_dir(const EnvoiCode& code) {
  ZV_TRY(fs::path cache, host::app_cache_dir());
  const fs::path dir =
      cache / "envois-en-cours" / sync_proto::envoi_secret_proof(code.secret()).substr(0, 16);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Dossier de réception impossible : " + error_code_text(ec));
  return dir;
}

Result<std::uint32_t> pickup_schema_version(catalog::CatalogState& state) {
  ZV_TRY(auto guard, lock_catalog(state));
  return read_schema_version((*guard)->conn);
}

// One instance serves one pickup. It keeps a reference to the app, which must outlive it, and run
// has to set up tunnel_, base_ and client_ before download or report_end can work.
class Pickup {
 public:
  Pickup(const host::App& app, EnvoiCode code) : app_(app), code_(std::move(code)) {}
  Result<ordered_json> run(const std::string& relay);

 private:
  HttpRequest request(std::string method, const std::string& path) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = base_ + path;
    r.headers = {{"X-Zelvio-Envoi-Secret", code_.secret()}};
    return r;
  }
  Status download(const sync_proto::FichierEnvoi& f);
  Result<fs::path> assemble(const sync_proto::RetraitEnvoi& m);
  void report_end();

  const host::App& app_;
  EnvoiCode code_;
  std::optional<tunnel::TunnelHandle> tunnel_;
  std::optional<HttpClient> client_;
  std::string base_;
  fs::path folder_;
  // Maps a digest to the file holding its bytes, either in the catalogue or in folder_; assemble
  // looks originals up here.
  std::map<std::string, fs::path> received_;
  // Byte counts over the files to fetch; originals already in the catalogue count in neither.
  std::int64_t fait_ = 0, total_ = 0;
};

// Bytes go to a ".partiel" file that is renamed only once complete, so a file without that suffix
// is a finished download. The content isn't compared with its digest here but when the package is
// written.
Status Pickup::download(const sync_proto::FichierEnvoi& f) {
  const fs::path final_path = folder_ / f.empreinte;
  std::error_code ec;
  if (fs::is_regular_file(final_path, ec)) {
    const auto n = fs::file_size(final_path, ec);
    // An earlier try finished this file. total_ includes it, so its bytes count as done at once.
    fait_ += ec ? 0 : static_cast<std::int64_t>(n);
    received_[f.empreinte] = final_path;
    return {};
  }
  const fs::path partial = folder_ / (f.empreinte + ".partiel");
  const auto size = fs::file_size(partial, ec);
  // A missing partial file sets ec and means a start from zero. With 500 bytes on disk the request
  // asks for "bytes=500-".
  const std::uint64_t offset = ec ? 0 : size;

  HttpRequest req = request("GET", "/envoi/fichier/" + f.empreinte);
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  std::FILE* out = nullptr;
  std::optional<std::string> write_error;
  bool cancelled = false;
  // Status 206 means the server honours the range, so new bytes are appended and the ones already
  // held are counted. Another 2xx sends the file from its start, so the partial file is truncated
  // and its old bytes don't count.
  auto open_partial = [&](long status) {
    out = std::fopen(partial.c_str(), status == 206 ? "ab" : "wb");
    if (!out)
      write_error = "Écriture impossible : " + last_os_error_text();
    else if (status == 206)
      fait_ += static_cast<std::int64_t>(offset);
  };
  // A refusal's body is kept for its reason; only a 2xx body goes to the partial file.
  long answered = 0;
  std::string refusal_body;
  req.on_status = [&](long status) {
    answered = status;
    if (status != 416 && is_2xx(status)) open_partial(status);
  };
  req.on_data = [&](std::string_view piece) {
    if (answered == 416 || !is_2xx(answered)) {
      refusal_body.append(piece);
      return true;
    }
    // Checked for each piece, so a cancel takes effect in the middle of a file and leaves the
    // partial file for the next try.
    if (pickup_cancel_flag().load()) {
      cancelled = true;
      return false;
    }
    if (!out) return false;
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      write_error = "Écriture impossible : " + last_os_error_text();
      return false;
    }
    fait_ += static_cast<std::int64_t>(piece.size());
    emit_step(app_, "photos", fait_, total_);
    test_seams::slow_file_step();
    return true;
  };
  auto sent = client_->send(req);
  // Buffered bytes can still fail to reach the disk here, so both flush and close are checked. The
  // flush error is read before fclose can overwrite it. A second call finds out null and does
  // nothing.
  auto close_out = [&]() -> Status {
    if (!out) return {};
    const bool ok = std::fflush(out) == 0;
    const std::string e = ok ? "" : last_os_error_text();
    const bool closed = std::fclose(out) == 0;
    out = nullptr;
    if (!ok || !closed) return fail(ok ? last_os_error_text() : e);
    return {};
  };
  if (auto* e = std::get_if<HttpError>(&sent)) {
    (void)close_out();
    // A reason noted by a callback comes before the transport error, which would only tell that
    // the transfer broke off.
    if (cancelled) return fail(kCancelled);
    if (write_error) return fail(*write_error);
    return fail(explain_pickup_failure(*tunnel_, *e));
  }
  const auto& resp = std::get<HttpResponse>(sent);
  // 416 says the range starts at or past the end: the partial file already holds everything, as
  // when the last try stopped between the final byte and the rename.
  if (resp.status == 416) {
    fs::rename(partial, final_path, ec);
    if (ec) return fail(error_code_text(ec));
    fait_ += static_cast<std::int64_t>(offset);
    received_[f.empreinte] = final_path;
    return {};
  }
  if (!is_2xx(resp.status)) {
    HttpResponse refused = resp;
    refused.body = refusal_body;
    return fail(read_pickup_refusal(refused, resp.status));
  }
  if (!out && !write_error) open_partial(resp.status);  // an empty body
  if (write_error) {
    (void)close_out();
    return fail(*write_error);
  }
  ZV_TRY_VOID(close_out());
  fs::rename(partial, final_path, ec);
  if (ec) return fail(error_code_text(ec));
  received_[f.empreinte] = final_path;
  return {};
}

// The manifest fields are copied into the content and the originals are supplied from received_.
// The build runs through on_pool and polls the cancel flag at each progress call.
Result<fs::path> Pickup::assemble(const sync_proto::RetraitEnvoi& m) {
  EnvoiContent content;
  content.case_id = m.manifeste.casId;
  content.title = m.manifeste.titre;
  content.photos = m.manifeste.photos;
  content.total_bytes = m.manifeste.poids;
  content.keep_identity = m.manifeste.identiteGardee;
  content.rows = m.lignes;
  content.files = m.fichiers;
  const fs::path target = folder_ / "envoi.zelvio";
  auto written = on_pool(app_, [&]() -> Result<std::uint64_t> {
    return write_envoi_file(
        target, m.manifeste, content,
        [&](const std::string& e) -> std::optional<fs::path> {
          auto it = received_.find(e);
          if (it == received_.end()) return std::nullopt;
          return it->second;
        },
        [](std::uint64_t, std::uint64_t) { return !pickup_cancel_flag().load(); });
  });
  if (!written) {
    // The writer's errors are told apart by their text. On a digest mismatch the whole folder
    // goes, because download would otherwise take the bad file as finished on each retry.
    if (written.error().find("empreinte") != std::string::npos) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
      return fail("Un fichier est arrivé abîmé. Réessayez la réception.");
    }
    // The writer reports a cancel in the words of sending, so they are swapped for the receiving
    // ones.
    if (written.error() == "Envoi annulé.") return fail(kCancelled);
    return fail(written.error());
  }
  return target;
}

// The import has already succeeded at this point, so a failure is logged and not returned.
void Pickup::report_end() {
  auto sent = client_->send(request("POST", "/envoi/termine"));
  if (auto* e = std::get_if<HttpError>(&sent)) {
    ZV_WARN(kLog, "[Envoi] fin du retrait non enregistrée : {}", describe_error_chain(*e));
    return;
  }
  const long s = std::get<HttpResponse>(sent).status;
  if (!is_2xx(s)) {
    const std::string_view phrase = http_reason_phrase(s, "");
    ZV_WARN(kLog, "[Envoi] fin du retrait non enregistrée (HTTP {}{})", s,
            phrase.empty() ? "" : " " + std::string(phrase));
  }
}

// The order matters: versions are compared before any original is downloaded, the folder is locked
// before its files are touched, and the end is reported only after every photo is filed.
Result<ordered_json> Pickup::run(const std::string& relay_text) {
  std::string relay = trim_unicode(relay_text);
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  if (!relay.starts_with("wss://") && !relay.starts_with("ws://"))
    return fail("Adresse du relais invalide.");
  emit_step(app_, "connexion", 0, 0);

  tunnel::TunnelParams params;
  params.relay_url = relay;
  params.envoi_id = code_.id();
  auto started = tunnel::start_tunnel(std::move(params));
  if (!started) return fail("Connexion locale impossible : " + started.error());
  tunnel_.emplace(std::move(started).value());
  base_ = "https://" + tunnel_->local_addr_text();
  ZV_TRY(HttpClient client, build_pinned_http_client(code_, std::nullopt));
  client_.emplace(std::move(client));

  auto sent = client_->send(request("GET", "/envoi"));
  if (auto* e = std::get_if<HttpError>(&sent)) return fail(explain_pickup_failure(*tunnel_, *e));
  const auto& resp = std::get<HttpResponse>(sent);
  if (!is_2xx(resp.status)) return fail(read_pickup_refusal(resp, resp.status));
  auto manifest = sync_proto::read_retrait_envoi(decoded_body(resp));
  if (!manifest) return fail(kUnreadable);
  const auto& m = *manifest;
  if (m.manifeste.format > 1) return fail(kTooNew);

  auto state = app_.try_state<catalog::CatalogState>();
  if (!state) return fail("Aucun catalogue ouvert.");
  ZV_TRY(std::uint32_t version, on_pool(app_, [&] { return pickup_schema_version(*state); }));
  // An older or equal catalogue version is accepted: 11 passes against a local 12, 13 doesn't.
  if (m.manifeste.catalogue > version) return fail(kTooNew);

  ZV_TRY(folder_, pickup_reception_dir(code_));
  auto lock = reception_lock(folder_.string());
  // Held until run returns, so the final cleanup is covered too. lock is declared before held and
  // thus destroyed after it, which keeps the mutex alive until it is released.
  std::unique_lock<std::mutex> held(*lock);

  // These pointers refer into manifest, which must stay unchanged until the downloads are done.
  std::vector<const sync_proto::FichierEnvoi*> to_fetch;
  for (const auto& f : m.fichiers) {
    // The digest becomes a file name and part of a URL in download, so its form is checked first.
    if (!is_valid_empreinte(f.empreinte)) return fail(kUnreadable);
    ZV_TRY(auto found, on_pool(app_, [&] {
             return catalog::find_raw_path_by_content_hash(*state, f.empreinte);
           }));
    if (found)
      received_[f.empreinte] = *found;
    else
      to_fetch.push_back(&f);
  }
  for (const auto* f : to_fetch)
    if (f->taille && *f->taille > 0) total_ += *f->taille;
  for (const auto* f : to_fetch) ZV_TRY_VOID(download(*f));
  emit_step(app_, "ouverture", fait_, total_);

  ZV_TRY(fs::path package, assemble(m));
  ZV_TRY(settings::ProxyConfig proxy, settings::get_proxy_config(app_));
  ZV_TRY(EnvoiImporte imported, on_pool(app_, [&] {
           return import_envoi(*state, package, proxy.proxy_max_size, proxy.proxy_quality);
         }));
  after_import(app_, imported);
  // Told the end, the sender lets the case go: the originals stay here, and the code valid,
  // until every one of them is filed, so that the same code tried again files the rest.
  if (!imported.nonRanges.empty()) {
    ZV_WARN(kLog, "[Envoi] retrait gardé en attente : {} photo(s) non rangée(s)",
            imported.fichiersNonRanges);
    return fail(std::to_string(imported.fichiersNonRanges) +
                " photo(s) n'ont pas pu être rangées (" + imported.nonRanges.front().cause +
                "). Réessayez la réception : elle reprendra où elle s'est arrêtée.");
  }
  report_end();
  std::error_code ec;
  fs::remove_all(folder_, ec);
  ZV_INFO(kLog, "[Envoi] envoi reçu par code : {} photo(s)", imported.photos);
  ordered_json out = imported.to_json();
  out["emetteur"] =
      m.manifeste.emetteur ? ordered_json(*m.manifeste.emetteur) : ordered_json(nullptr);
  return out;
}

}  // namespace

// Sweeps only the leftovers of interrupted builds in each pickup folder; partial downloads stay
// there for a resumed pickup. Without a cache folder there is nothing to do.
void remove_abandoned_pickup_builds() {
  auto cache = host::app_cache_dir();
  if (!cache) return;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(*cache / "envois-en-cours", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_directory(ec)) removed += remove_abandoned_package_builds(it->path());
  if (removed > 0)
    ZV_INFO(kLog, "[Envoi] {} fichier(s) d'un assemblage interrompu supprimé(s)", removed);
}

std::atomic<bool>& pickup_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The reason under "refus" may be a string or an object with a single null member: "expire" and
// {"expire": null} both give the expiry message. A body that can't be parsed, or an unlisted name,
// falls back to the HTTP status.
std::string read_pickup_refusal(const HttpResponse& answer, long status) {
  static const std::vector<std::pair<const char*, const char*>> kMotifs = {
      {"inconnu", "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère."},
      {"expire", "Ce code a expiré. Demandez un nouveau code à votre confrère."},
      {"retire",
       "Cet envoi a déjà été reçu : un code ne sert qu'une fois. Demandez un nouveau code à votre "
       "confrère."},
      {"annule", "Votre confrère a annulé cet envoi."},
      {"vide", "Les photos de cet envoi n'existent plus chez votre confrère."},
      {"bloque", "Trop de codes erronés ont été essayés. Réessayez dans un quart d'heure."},
  };
  auto body = parse_json_strict(decoded_body(answer));
  if (body && body->is_object()) {
    auto it = body->find("refus");
    if (it != body->end()) {
      std::string name;
      if (it->is_string())
        name = it->get<std::string>();
      else if (it->is_object() && it->size() == 1 && it->begin().value().is_null())
        name = it->begin().key();
      for (const auto& [motif, message] : kMotifs)
        if (name == motif) return message;
    }
  }
  return "Le cabinet de votre confrère a refusé la réception (HTTP " + std::to_string(status) +
         ").";
}

std::string relay_refusal_message(const std::string& reason) {
  if (reason == "code_invalide")
    return "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère.";
  if (reason == "receiver_offline")
    return "Le serveur du cabinet de votre confrère est éteint ou hors ligne. Réessayez plus tard "
           "ou prévenez-le.";
  if (reason == "too_many_sessions" || reason == "too_many_attempts")
    return "Trop de tentatives depuis cette connexion. Réessayez dans un quart d'heure.";
  return "Le service de réception Zelvio est momentanément indisponible. Réessayez plus tard.";
}

// Causes are tried from the most precise to the vaguest. The relay's refusal comes first, or its
// reason would be reported as a lost connection.
std::string explain_pickup_failure(const tunnel::TunnelHandle& t, const HttpError& e) {
  const auto first = tunnel::tunnel_status(t);
  if (const auto* r = std::get_if<tunnel::Refused>(&first)) return relay_refusal_message(r->code);
  const std::string chain = describe_error_chain(e);
  if (chain.find("le certificat du serveur ne correspond pas au code d'envoi") != std::string::npos)
    return "Le serveur joint ne correspond pas à ce code. Vérifiez le code reçu.";
  // Read again, since the tunnel may have failed after the first look.
  const auto status = tunnel::tunnel_status(t);
  if (const auto* f = std::get_if<tunnel::Failed>(&status)) {
    ZV_WARN(kLog, "[Envoi] relais injoignable : {}", f->message);
    return "Le service de réception Zelvio est injoignable. Vérifiez votre connexion à Internet.";
  }
  ZV_WARN(kLog, "[Envoi] retrait interrompu : {}", chain);
  return "La connexion avec le cabinet de votre confrère a été interrompue. Réessayez : la "
         "réception reprendra où elle s'est arrêtée.";
}

Result<ordered_json> pickup_envoi(const host::App& app, const std::string& code,
                                  const std::string& relay) {
  // A cancel left over from an earlier pickup would otherwise stop this one at its first piece.
  pickup_cancel_flag().store(false);
  auto parsed = sync_proto::parse_envoi_code(code);
  if (auto* e = std::get_if<sync_proto::EnvoiCodeError>(&parsed)) return fail(e->message());
  Pickup p(app, std::get<EnvoiCode>(parsed));
  return p.run(relay);
}

}  // namespace zv::envoi
