/*
 * Exposes sending, importing and picking up photo packages as named commands that take arguments
 * by name and answer in JSON. Each handler unpacks its arguments, calls the function that does the
 * work and turns the result into the answer; an error from below is handed back as it is. Work on
 * the catalogue and on package files is moved to a pool with on_pool(). The cancel commands share
 * no data with the running work but a flag, one for writing a package and another for pickup.
 * register_commands() ties the names to the handlers.
 */
#include "zelvio/envoi/commands.h"

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/log.h"
#include "zelvio/envoi/code.h"
#include "zelvio/envoi/import.h"
#include "zelvio/envoi/lecture.h"
#include "zelvio/envoi/package_argument.h"
#include "zelvio/envoi/paquet.h"
#include "zelvio/envoi/preparation.h"
#include "zelvio/envoi/retrait.h"
#include "zelvio/envoi/row_source.h"
#include "zelvio/settings/proxy_settings.h"
#include "zelvio/sync_proto/codes.h"

namespace zv::envoi {
namespace {

constexpr const char* kLog = "zelvio_lib::envoi::commands";

Result<ordered_json> cmd_lire_code(cmd::Ctx& c) {
  auto code = c.req<std::string>("code");
  // The parser gives either an error, whose message becomes the answer, or a code, of which only
  // the id is returned.
  auto parsed = sync_proto::parse_envoi_code(code);
  if (auto* e = std::get_if<sync_proto::EnvoiCodeError>(&parsed)) return fail(e->message());
  return ordered_json(std::get<sync_proto::EnvoiCode>(parsed).id());
}

Result<ordered_json> cmd_annuler(cmd::Ctx&) {
  // Only raises the flag and returns at once, so the answer does not mean that the writing has
  // stopped. cmd_ecrire lowers it again at its next start.
  envoi_cancel_flag().store(true);
  return ordered_json(nullptr);
}

Result<ordered_json> cmd_retrait_annuler(cmd::Ctx&) {
  // A different flag from the one above, so cancelling a pickup leaves a package being written
  // alone.
  pickup_cancel_flag().store(true);
  return ordered_json(nullptr);
}

Result<ordered_json> cmd_fichier_demarrage(cmd::Ctx& c) {
  auto state = c.state<EnvoiDemarrage>("state");
  // A null answer means that there was no package to take, which is not an error.
  auto path = take_startup_package(*state);
  return path ? ordered_json(path->string()) : ordered_json(nullptr);
}

Result<ordered_json> cmd_apercu(cmd::Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto caseId = c.opt<std::string>("caseId");
  auto photoIds = c.opt<std::vector<std::string>>("photoIds");
  auto keep = c.req<bool>("garderIdentite");
  // The lambda captures this function's locals by reference, which holds because on_pool() hands
  // back the lambda's result before the handler goes on.
  ZV_TRY(CollectedEnvoi got, on_pool(c.app(), [&]() -> Result<CollectedEnvoi> {
           // The preview passes no title, while cmd_ecrire passes the user's. Apart from that both
           // build the selection in the same way, so the preview counts what would be written.
           ZV_TRY(auto sel, make_envoi_selection(caseId, photoIds, std::nullopt, keep));
           return collect_envoi(*state, sel);
         }));
  const auto& k = got.content;
  ordered_json o;
  o["titre"] = k.title;
  o["photos"] = k.photos;
  o["poids"] = k.total_bytes;
  o["identiteGardee"] = k.keep_identity;
  o["avertissements"] = sync_proto::avertissements_json(k.warnings);
  // Files listed in the content but without an original on disk: 5 files and 3 originals give 2.
  // The comparison comes first because the sizes are unsigned and a negative difference would wrap
  // to a huge number.
  o["fichiersIntrouvables"] =
      k.files.size() > got.originals.size() ? k.files.size() - got.originals.size() : 0;
  return o;
}

Result<ordered_json> cmd_ecrire(cmd::Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto caseId = c.opt<std::string>("caseId");
  auto photoIds = c.opt<std::vector<std::string>>("photoIds");
  auto titre = c.opt<std::string>("titre");
  auto keep = c.req<bool>("garderIdentite");
  // The path is adjusted before the write, and the same adjusted path is returned, so the caller
  // must use the one in the answer.
  auto chemin = ensure_package_extension(c.req<std::string>("chemin"));
  auto emetteur = c.opt<std::string>("emetteur");
  // Lowered before the pool work starts, or a cancel left over from an earlier run would still be
  // set for this one.
  envoi_cancel_flag().store(false);
  const host::App app = c.app();
  // Carries two results out of the pool at once, as the answer needs the written size and also the
  // photo count and warnings of the content.
  struct Written {
    std::uint64_t poids;
    CollectedEnvoi got;
  };
  ZV_TRY(Written w, on_pool(app, [&]() -> Result<Written> {
           ZV_TRY(auto sel, make_envoi_selection(caseId, photoIds, titre, keep));
           ZV_TRY(CollectedEnvoi got, collect_envoi(*state, sel));
           const auto m = build_manifeste(got.content, got.catalogue, app.info().version, emetteur);
           EnvoiProgressReporter progress(app);
           ZV_TRY(std::uint64_t poids,
                  write_envoi_file(
                      chemin, m, got.content,
                      [&](const std::string& e) -> std::optional<fs::path> {
                        // Looks up the original for an entry name. An entry without one gives an
                        // empty optional, and the decision about it is left to the writer.
                        auto it = got.originals.find(e);
                        if (it == got.originals.end()) return std::nullopt;
                        return it->second;
                      },
                      [&](std::uint64_t f, std::uint64_t t) { return progress(f, t); }));
           // The log line must stay before the return, which moves got away.
           ZV_INFO(kLog, "[Envoi] paquet écrit : {} photo(s), {} octets", got.content.photos,
                   poids);
           return Written{poids, std::move(got)};
         }));
  ordered_json o;
  o["chemin"] = chemin.string();
  o["poids"] = w.poids;
  o["photos"] = w.got.content.photos;
  o["avertissements"] = sync_proto::avertissements_json(w.got.content.warnings);
  return o;
}

Result<ordered_json> cmd_lire_manifeste(cmd::Ctx& c) {
  auto chemin = c.req<std::string>("chemin");
  // Only the manifest leaves the pool; the opened package is local to the lambda and ends with it.
  ZV_TRY(Manifeste m, on_pool(c.app(), [&]() -> Result<Manifeste> {
           ZV_TRY(OpenEnvoi pkg, open_envoi_file(chemin));
           return pkg.manifeste;
         }));
  return m.to_json();
}

Result<ordered_json> cmd_importer(cmd::Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto chemin = c.req<std::string>("chemin");
  // The proxy settings are read before the pool work, so a failure here stops the import before it
  // touches the catalogue.
  ZV_TRY(settings::ProxyConfig proxy, settings::get_proxy_config(c.app()));
  ZV_TRY(EnvoiImporte r, on_pool(c.app(), [&] {
           return import_envoi(*state, chemin, proxy.proxy_max_size, proxy.proxy_quality);
         }));
  // Runs only when the import has succeeded, since ZV_TRY returns early on an error, and before
  // the answer is built.
  after_import(c.app(), r);
  return r.to_json();
}

Result<ordered_json> cmd_creer_code(cmd::Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  // The title and the duration in jours are required here, whereas cmd_ecrire takes an optional
  // title. caseId and photoIds are both optional: envoi_creer_code prefers the list and fails when
  // neither is given.
  CreerCodeArgs a;
  a.practitionerId = c.req<std::string>("practitionerId");
  a.remote = c.opt<RemoteParams>("remote");
  a.serveurs = c.req<std::vector<ServeurCabinet>>("serveurs");
  a.caseId = c.opt<std::string>("caseId");
  a.photoIds = c.opt<std::vector<std::string>>("photoIds");
  a.titre = c.req<std::string>("titre");
  a.garderIdentite = c.req<bool>("garderIdentite");
  a.jours = c.req<std::uint32_t>("jours");
  a.emetteur = c.opt<std::string>("emetteur");
  // The application's version goes along as the last argument and ends up in the request to the
  // server.
  ZV_TRY(auto r, envoi_creer_code(*state, a, c.app().info().version));
  return r.to_json();
}

Result<ordered_json> cmd_mes_envois(cmd::Ctx& c) {
  auto id = c.req<std::string>("practitionerId");
  auto remote = c.opt<RemoteParams>("remote");
  ZV_TRY(auto list, envoi_mes_envois(id, remote));
  // Starts as an array so that an empty list answers [] and not null.
  ordered_json a = ordered_json::array();
  for (const auto& e : list) a.push_back(e.to_json());
  return a;
}

Result<ordered_json> cmd_annuler_code(cmd::Ctx& c) {
  auto practitioner = c.req<std::string>("practitionerId");
  auto remote = c.opt<RemoteParams>("remote");
  auto id = c.req<std::string>("id");
  ZV_TRY_VOID(envoi_annuler_code(practitioner, remote, id));
  // Success carries no data, so the answer is null; a failure has already returned one line
  // earlier.
  return ordered_json(nullptr);
}

Result<ordered_json> cmd_retirer(cmd::Ctx& c) {
  auto code = c.req<std::string>("code");
  auto relay = c.req<std::string>("relayUrl");
  // The handler passes its app handle, the code and the relay address straight on, and the
  // pickup's result is the answer.
  return pickup_envoi(c.app(), code, relay);
}

}  // namespace

void register_commands(cmd::Registry& r) {
  // The names are the contract with the callers, so renaming one breaks them. The Sync handlers
  // only parse a text, raise a flag or take a stored path. The Async ones reach the catalogue, a
  // package file or a server, and a new command that may block belongs with them.
  r.add("envoi_lire_code", cmd::Mode::Sync, &cmd_lire_code);
  r.add("envoi_annuler", cmd::Mode::Sync, &cmd_annuler);
  r.add("envoi_fichier_demarrage", cmd::Mode::Sync, &cmd_fichier_demarrage);
  r.add("envoi_retrait_annuler", cmd::Mode::Sync, &cmd_retrait_annuler);
  r.add("envoi_apercu", cmd::Mode::Async, &cmd_apercu);
  r.add("envoi_ecrire", cmd::Mode::Async, &cmd_ecrire);
  r.add("envoi_lire_manifeste", cmd::Mode::Async, &cmd_lire_manifeste);
  r.add("envoi_importer", cmd::Mode::Async, &cmd_importer);
  r.add("envoi_creer_code", cmd::Mode::Async, &cmd_creer_code);
  r.add("envoi_mes_envois", cmd::Mode::Async, &cmd_mes_envois);
  r.add("envoi_annuler_code", cmd::Mode::Async, &cmd_annuler_code);
  r.add("envoi_retirer", cmd::Mode::Async, &cmd_retirer);
}

}  // namespace zv::envoi
