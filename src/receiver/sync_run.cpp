// One synchronisation run with the paired practice server, and the command that starts it.
#include "zelvio/receiver/sync_run.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "push_refusal.h"
#include "sync_internal.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/store/open_hook.h"
#include "zelvio/core/log.h"
#include "zelvio/export/email/email.h"
#include "zelvio/receiver/api.h"
#include "zelvio/receiver/client.h"
#include "zelvio/receiver/media_transfer.h"
#include "zelvio/receiver/route.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::worker";
constexpr std::size_t kPushBatch = 500;
constexpr std::string_view kRefusalPrefix = "table non réplicable : ";

// An answer that is not the expected record: "{message} (HTTP {status})".
template <class T>
Result<T> read_answer(const HttpResponse& r) {
  auto v = read_server_json<T>(r);
  if (auto* e = std::get_if<ServerAnswerError>(&v)) return fail(e->text());
  return std::move(std::get<T>(v));
}

void emit(const host::App& app, const char* stage, std::uint64_t done, std::uint64_t total) {
  (void)app.emit("sync:progress", SyncProgress{stage, done, total, 0}.to_json());
}

std::string trim_spaces(std::string_view s) { return std::string(catalog::trim_unicode(s)); }

// A pulled row's version as the server numbered it.
std::string row_key(const PulledRow& r) {
  return r.table_name + "/" + r.record_id + "@" + r.row_updated_at;
}

}  // namespace

std::string refused_push_table(const ServerAnswerError& e) {
  if (e.status != 422 || e.message.rfind(kRefusalPrefix, 0) != 0) return {};
  return trim_spaces(std::string_view(e.message).substr(kRefusalPrefix.size()));
}

namespace {

struct Run {
  const host::App& app;
  catalog::CatalogState& state;
  const ReceiverPairing& target;
  HttpClient client;
  std::string base;
  std::vector<std::pair<std::string, std::string>> headers;
  SyncMeta meta;
  SyncReport report;
  std::uint32_t proxy_limit = 0;
  PullOrigin origin{true, false};
  bool sent_rows = false;  // the server answered a push of rows
  // The server went back: every row and picture it may lack goes to it again.
  bool resending = false;
  // The row this workstation last pulled, under the cursor's number: asked again with the first
  // page ('' once looked at, or when unknown).
  std::string cursor_row = {};

  HttpRequest request(std::string method, const std::string& path) const {
    HttpRequest q = http_get(base + path, headers);
    q.method = std::move(method);
    return q;
  }

  void note_edited(const std::vector<std::string>& ids) {
    auto queue = app.try_state<progressive_thumbnails::ThumbnailQueue>();
    for (const auto& id : ids) {
      if (queue)
        progressive_thumbnails::thumbnail_queue_enqueue(*queue, id, false);
      else
        ZV_WARN(kLog,
                "[enqueue_thumbnail_regen] ThumbnailQueue non enregistrée — régen ignorée pour {}",
                id);
      report.edited_photo_ids.push_back(id);
    }
  }

  // The rows of `batch` that are catalogue rows (tombstones have no base).
  static std::vector<RowDigestEntry> entries_of(
      const std::vector<const PushRow*>& batch,
      const std::map<std::pair<std::string, std::string>, const RowDigestEntry*>& by_row) {
    std::vector<RowDigestEntry> out;
    for (const PushRow* r : batch)
      if (auto it = by_row.find({r->table_name, r->record_id}); it != by_row.end())
        out.push_back(*it->second);
    return out;
  }

  Status push(const std::string& fingerprint, const std::string& watermark) {
    ZV_TRY(LocalChanges changes,
           collect_local_changes(state, resending ? std::string() : watermark, resending));
    // A first sync that had nothing to send has joined all the same.
    if (changes.rows.empty()) {
      if (resending) ZV_TRY_VOID(end_resending(state, fingerprint));
      return changes.watermark == watermark
                 ? Status{}
                 : store_push_progress(state, fingerprint, changes.watermark, {});
    }
    std::map<std::pair<std::string, std::string>, const RowDigestEntry*> by_row;
    for (const auto& d : changes.digests) by_row[{d.table_name, d.record_id}] = &d;
    const std::uint64_t total = changes.rows.size();
    std::uint64_t done = 0;
    emit(app, "push", 0, total);
    std::set<std::string> refused;
    for (std::size_t start = 0; start < changes.rows.size(); start += kPushBatch) {
      const std::size_t end = std::min(changes.rows.size(), start + kPushBatch);
      std::vector<const PushRow*> batch;
      for (std::size_t i = start; i < end; ++i)
        if (!refused.count(changes.rows[i].table_name)) batch.push_back(&changes.rows[i]);
      while (!batch.empty()) {
        const std::vector<RowDigestEntry> entries = entries_of(batch, by_row);
        ZV_TRY_VOID(store_sent_rows(state, entries));
        ordered_json rows = ordered_json::array();
        for (const PushRow* r : batch) rows.push_back(r->to_json());
        HttpRequest q = request("POST", "/sync/push");
        q.body = dump_compact(ordered_json{{"rows", std::move(rows)}});
        q.headers.emplace_back("Content-Type", "application/json");
        auto sent = client.send(q);
        if (auto* e = std::get_if<HttpError>(&sent))
          return fail("Envoi impossible : " + describe_error_chain(*e));
        const HttpResponse& resp = std::get<HttpResponse>(sent);
        auto answer = read_server_json<PushResponse>(resp);
        if (auto* ok = std::get_if<PushResponse>(&answer)) {
          report.pushed += ok->accepted;
          sent_rows = true;
          // Taken whole, the server holds exactly these versions. A row it ignored holds a
          // newer version from elsewhere, which the pull brings and merges against the base
          // this workstation had.
          if (ok->ignored == 0) ZV_TRY_VOID(store_pushed_bases(state, entries));
          ZV_TRY_VOID(store_held_tombstones(state, batch));
          break;
        }
        const ServerAnswerError& err = std::get<ServerAnswerError>(answer);
        const std::string table = refused_push_table(err);
        const auto before = batch.size();
        std::erase_if(batch,
                      [&](const PushRow* r) { return !table.empty() && r->table_name == table; });
        // A refusal of a table this batch does not hold would be asked again for ever.
        if (table.empty() || batch.size() == before) return fail(err.text());
        if (first_table_refusal(meta.receiver_version, table))
          ZV_WARN(
              kLog,
              "[Sync] le serveur du cabinet (v{}) refuse la table « {} » : écartée de l'envoi, à "
              "mettre à jour",
              meta.receiver_version, table);
        refused.insert(table);
      }
      done += end - start;
      emit(app, "push", done, total);
    }
    if (refused.empty()) {
      if (resending) ZV_TRY_VOID(end_resending(state, fingerprint));
      return store_push_progress(state, fingerprint, changes.watermark, {});
    }
    // The refused tables' rows are read again next time.
    ZV_TRY_VOID(store_push_progress(state, fingerprint, watermark, {}));
    std::string names;
    for (const auto& t : refused) names += (names.empty() ? "" : ", ") + t;
    report.error = fmt::format(
        "Le serveur du cabinet (version {}) ne connaît pas encore : {}. Mettez-le à jour (version "
        "0.6.5 minimum) ; le reste se synchronise normalement.",
        meta.receiver_version, names);
    return {};
  }

  Status apply(const std::vector<PulledRow>& rows, bool count_kept) {
    ZV_TRY(PullApplyResult r, apply_pulled_rows(state, rows, proxy_limit, origin));
    report.pulled += r.applied;
    if (count_kept) report.kept_local += r.kept;
    report.rows_pending = r.pending;
    note_edited(r.edited_photo_ids);
    return {};
  }

  // The server holds less than this workstation saw of it: nothing it was known to hold is taken
  // for held, and the pull starts again from the beginning.
  Status went_back(const std::string& fingerprint, const std::string& why, std::int64_t& cursor) {
    ZV_WARN(kLog,
            "[Sync] le serveur du cabinet est revenu en arrière ({}) : réception depuis le "
            "début, et tout ce qui lui manque lui est renvoyé",
            why);
    ZV_TRY_VOID(forget_server_holdings(state, fingerprint));
    cursor = 0;
    cursor_row.clear();
    resending = true;
    report.server_went_back = true;
    return {};
  }

  // Pulls page by page from `cursor`, leaving it where the pull stopped.
  Status pull(const std::string& fingerprint, std::int64_t& cursor) {
    while (true) {
      const bool check = !cursor_row.empty() && cursor > 0;
      const std::int64_t since = check ? cursor - 1 : cursor;
      auto sent = client.send(request("GET", "/sync/pull?since=" + std::to_string(since)));
      if (auto* e = std::get_if<HttpError>(&sent))
        return fail("Réception impossible : " + describe_error_chain(*e));
      ZV_TRY(PullResponse page, read_answer<PullResponse>(std::get<HttpResponse>(sent)));
      if (check) {
        const std::string expected = std::exchange(cursor_row, std::string());
        // No row under that number: it was replaced by a later version, which tells nothing.
        if (!page.rows.empty() && page.rows.front().server_seq == cursor) {
          if (row_key(page.rows.front()) != expected) {
            ZV_TRY_VOID(went_back(fingerprint,
                                  fmt::format("{} sous le numéro {}, au lieu de {}",
                                              row_key(page.rows.front()), cursor, expected),
                                  cursor));
            continue;
          }
          page.rows.erase(page.rows.begin());
        }
      }
      if (page.rows.empty()) return {};
      const std::int64_t next = page.rows.back().server_seq;
      origin.last_page = next >= page.server_seq;
      ZV_TRY_VOID(apply(page.rows, true));
      origin.last_page = true;
      if (next <= cursor) {
        ZV_WARN(
            kLog,
            "[Sync] page du serveur sans progression (curseur {}, serveur {}) : réception arrêtée",
            cursor, page.server_seq);
        return {};
      }
      cursor = next;
      ZV_TRY_VOID(store_pull_cursor(state, fingerprint, cursor, row_key(page.rows.back())));
      emit(app, "pull", std::uint64_t(cursor), std::uint64_t(std::max(cursor, page.server_seq)));
      if (cursor >= page.server_seq) return {};
    }
  }
};

// Whether the server holds less than this workstation last saw of it: its data put back from an
// older copy numbers below the pull cursor, and another server under the same pairing gives
// another identity. Answers why, for the log.
std::optional<std::string> server_went_back(const SyncState& stored, const SyncMeta& meta) {
  if (meta.server_seq < stored.pull_cursor)
    return fmt::format("séquence {} sous le curseur {}", meta.server_seq, stored.pull_cursor);
  if (meta.receiver_id && !stored.server_id.empty() && *meta.receiver_id != stored.server_id)
    return fmt::format("identité {} au lieu de {}", *meta.receiver_id, stored.server_id);
  return std::nullopt;
}

Result<SyncReport> run_steps(const host::App& app, catalog::CatalogState& state,
                             const std::string& practitioner_id, const ReceiverPairing& target) {
  ZV_TRY(HttpClient client, receiver_http_client(target.certFingerprint, std::nullopt));
  Run run{app,
          state,
          target,
          std::move(client),
          "https://" + target.address,
          paired_headers(target.token),
          {},
          {},
          0};
  auto sent = run.client.send(run.request("GET", "/sync/meta"));
  if (auto* e = std::get_if<HttpError>(&sent))
    return fail("Serveur injoignable : " + describe_error_chain(*e));
  ZV_TRY(run.meta, read_answer<SyncMeta>(std::get<HttpResponse>(sent)));
  run.report.disk_low = run.meta.disk_low;

  if (run.meta.receiver_id && run.meta.receiver_id != target.receiverId) {
    ReceiverPairing stored = pairing_for_practitioner(practitioner_id);
    if (stored.certFingerprint == target.certFingerprint) {
      stored.receiverId = run.meta.receiver_id;
      if (auto r = save_pairing(stored); !r)
        ZV_WARN(kLog, "[Sync] identifiant du serveur non mémorisé : {}", r.error());
    }
  }
  const std::string& fp = target.certFingerprint;
  ZV_TRY(SyncState stored, read_sync_state(state, fp));
  run.resending = stored.resending;
  run.cursor_row = stored.cursor_row;
  if (auto why = server_went_back(stored, run.meta))
    ZV_TRY_VOID(run.went_back(fp, *why, stored.pull_cursor));
  if (run.meta.receiver_id && *run.meta.receiver_id != stored.server_id)
    ZV_TRY_VOID(store_server_id(state, fp, *run.meta.receiver_id));
  ZV_TRY(std::int64_t cursor, ensure_known_tables(state, fp, stored.pull_cursor));
  ZV_TRY(std::string watermark, ensure_digest_version(state, fp, stored.push_watermark));
  if (auto r = refresh_local_avatar_hashes(state); !r)
    ZV_WARN(kLog, "[Sync] hachage des photos de profil : {}", r.error());

  if (auto c = settings::get_proxy_config(app)) run.proxy_limit = c->proxy_max_size;
  // Until its first sync went through, a workstation joins the server: the rows it never synced
  // and never changed (its built-in ones as seeded) take the practice's version instead of being
  // pushed over it. A first run cut short joins again.
  run.origin.joining = stored.push_watermark.empty();
  auto pull = [&]() -> Status {
    ZV_TRY_VOID(run.pull(fp, cursor));
    if (run.report.rows_pending > 0 || count_pending_rows(state) > 0 ||
        count_waiting_deletions(state) > 0)
      ZV_TRY_VOID(run.apply({}, false));
    run.origin.joining = false;
    return {};
  };
  // Files of earlier pulled moves that could not be placed then: before this pull moves more.
  if (auto w = place_waiting_moved_files(state); !w)
    ZV_WARN(kLog, "[Sync] fichiers des photos déplacées : {}", w.error());
  // Pulled first, what others changed is merged here before this workstation sends its rows:
  // a whole row pushed over a version it never saw would undo the other's columns. The pull
  // after the push brings this workstation's own rows back as their base.
  ZV_TRY_VOID(pull());
  if (run.meta.accepting_writes) {
    ZV_TRY_VOID(run.push(fp, watermark));
  } else {
    run.report.error =
        "Le serveur du cabinet n'a plus assez d'espace disque. Vos données restent sur ce poste et "
        "repartiront une fois la place libérée.";
  }
  if (run.sent_rows) ZV_TRY_VOID(pull());

  if (run.meta.accepting_writes) {
    auto waiting = photos_waiting_unchanged(state);
    if (!waiting) ZV_WARN(kLog, "[Sync] photos en attente de fichiers : {}", waiting.error());
    auto m = sync_media(app, state, target);
    if (waiting)
      if (auto r = keep_received_files_local(state, *waiting); !r)
        ZV_WARN(kLog, "[Sync] photos en attente de fichiers : {}", r.error());
    if (!m) {
      ZV_WARN(kLog, "[Sync] volet médias : {}", m.error());
    } else {
      run.report.local_disk_full = m->disk_shortage;
      run.report.media_uploaded = m->uploaded;
      run.report.media_downloaded = m->downloaded;
      run.report.media_avatars = m->avatars;
      if (m->downloaded > 0) (void)app.emit("sync:media-applied", json(m->downloaded));
    }
    if (auto n = forward_media_erasures(state, target); !n)
      ZV_WARN(kLog, "[Sync] Art.17 : {}", n.error());
    else if (*n > 0)
      ZV_INFO(kLog, "[Sync] Art.17 : {} média(s) effacé(s) sur le serveur", *n);
  }
  ZV_TRY(run.report.duplicates, count_duplicate_patient_groups(state));
  ZV_TRY(run.report.media_pending, count_photos_without_media(state));
  ZV_TRY(run.report.moved_files_waiting, moved_files_waiting(state));
  if (const auto& w = run.report.moved_files_waiting; w && !run.report.error)
    run.report.error = fmt::format(
        "Les fichiers de {} photo(s) déplacée(s) sur un autre poste n'ont pas pu être rangés dans "
        "leur nouvelle séance ({}). Ils restent à leur place et seront rangés à la prochaine "
        "synchronisation.",
        w->photos, w->error);
  return run.report;
}

// Runs for one server follow each other: two at once would push the same rows twice and race
// on the stored cursor.
std::shared_ptr<std::mutex> server_lock(const std::string& fingerprint) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard l(m);
  auto& slot = locks[fingerprint];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

Result<SyncReport> run_receiver_sync(const host::App& app, catalog::CatalogState& state,
                                     const std::string& practitioner_id,
                                     const ReceiverPairing& target) {
  auto lock = server_lock(target.certFingerprint);
  std::lock_guard held(*lock);
  auto report = run_steps(app, state, practitioner_id, target);
  if (auto r = email::align_smtp_passwords(state); !r)
    ZV_WARN(kLog, "[Sync] alignement des mots de passe SMTP : {}", r.error());
  return report;
}

Result<SyncReport> receiver_sync_now(const host::App& app, catalog::CatalogState& state,
                                     const std::string& practitioner_id,
                                     const std::optional<RemoteParams>& remote) {
  const std::string id = trim_spaces(practitioner_id);
  if (id.empty()) return fail("Aucun praticien connecté.");
  const ReceiverPairing stored = pairing_for_practitioner(id);
  const bool paired = !stored.token.empty() && !stored.certPem.empty() &&
                      (!stored.address.empty() || stored.receiverId);
  if (!paired) return fail("Ce poste n'est pas appairé au serveur du cabinet.");
  ZV_TRY(ResolvedRoute route, resolve_route(stored, remote));
  if (route.rediscovered_address) {
    ReceiverPairing again = pairing_for_practitioner(id);
    again.address = *route.rediscovered_address;
    if (auto r = save_pairing(again); !r)
      ZV_WARN(kLog, "[Sync] nouvelle adresse du serveur non mémorisée : {}", r.error());
  }
  auto report = run_receiver_sync(app, state, id, route.pairing);
  if (!report) {
    forget_cached_route(stored.certFingerprint);
    if (auto m = explain_route_failure(stored, route.via)) return fail(*m);
    return report;
  }
  report->via = route_text(route.via);
  return report;
}

namespace {

Result<ordered_json> cmd_sync_now(cmd::Ctx& c) {
  auto id = c.req<std::string>("practitionerId");
  auto remote = c.opt<RemoteParams>("remote");
  auto state = c.state<catalog::CatalogState>("catalog");
  ZV_TRY(SyncReport r, receiver_sync_now(c.app(), *state, id, remote));
  return r.to_json();
}

// Edits made before a first sync are noted too: a joining workstation keeps them.
void track_changes(const std::shared_ptr<catalog::CatalogManager>& manager) {
  if (auto t = ensure_change_triggers(manager->conn); !t)
    ZV_WARN(kLog, "[Sync] suivi des modifications : {}", t.error());
  if (auto t = ensure_sync_tables(manager->conn); !t)
    ZV_WARN(kLog, "[Sync] tables de synchronisation : {}", t.error());
}

}  // namespace

void register_sync_commands(cmd::Registry& r) {
  catalog::add_catalog_open_hook(&track_changes);
  r.add("receiver_sync_now", cmd::Mode::Async, &cmd_sync_now);
}

}  // namespace zv::receiver
