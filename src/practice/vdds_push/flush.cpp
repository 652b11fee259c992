/*
 * Empties the push queue and tells practice programs about deleted photos. Photos enter the queue
 * through vdds_push_enqueue_photo and leave for the programs through flush_push_queue, which
 * announces deletions first. The paths that talk to the programs hold push_lock throughout, while
 * the catalogue lock is taken only for short reads and writes and released before the bridge
 * program runs. Failures are logged or left for a later flush, since no caller receives a status.
 */
#include <map>

#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/photos/photo_writes.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/ingest/import_routine.h"
#include "zelvio/practice/vdds_push/push_queue.h"
#include "zelvio/practice/vdds_push/sender.h"

namespace zv::vdds_push {

// One mutex for the whole process, created on first use. It is not recursive: flush_push_queue
// takes it itself, so a caller must not already hold it.
std::mutex& push_lock() {
  static std::mutex m;
  return m;
}

bool has_push_target(const settings::VddsSettings& settings) {
  for (const auto& t : list_practice_targets(false))
    if (t.takes_pushes() && !section_excluded(t.section, settings.send_excluded)) return true;
  return false;
}

// The caller holds push_lock. Works in three steps: collect the delivery records of deleted photos
// under the catalogue lock, send one request per program and patient without it, then lock again
// to erase the entries that were announced. An entry that could not be announced stays in the
// record and is tried again at the next call.
void announce_deleted_photos(const host::App& app, const settings::VddsSettings& settings) {
  auto state = app.try_state<catalog::CatalogState>();
  if (!state) return;
  struct Pending {
    std::string photo_id;
    SentEntry entry;
  };
  std::vector<Pending> pending;
  {
    auto guard = catalog::lock_open_catalog(*state);
    if (!guard) return;
    // A photo counts as deleted when it or its session is. The left join keeps photos that have no
    // session.
    auto rows = (**guard)->conn.prepare(
        "SELECT p.id, p.pvs_sent FROM photos p LEFT JOIN sessions s ON s.id = p.session_id\n"
        "WHERE p.pvs_sent IS NOT NULL AND p.pvs_sent <> ''\n"
        "AND (p.deleted_at IS NOT NULL OR s.deleted_at IS NOT NULL)");
    if (!rows) return;
    while (true) {
      auto more = rows->step();
      if (!more || !*more) break;
      auto id = rows->row().get<std::string>(0);
      auto sent = rows->row().get<std::string>(1);
      if (!id || !sent) continue;
      const std::string t = trimmed(*sent);
      if (t.empty()) continue;
      auto map = decode_pvs_sent(t);
      if (!map) continue;
      // One element per delivery: a photo sent to two programs is pending twice and ends in two
      // groups.
      for (const auto& [k, e] : *map) pending.push_back({*id, e});
    }
  }
  if (pending.empty()) return;
  const auto targets = list_practice_targets(false);
  // The pointers aim into pending, which must not grow from here on.
  std::map<std::pair<std::string, std::string>, std::vector<const Pending*>> groups;
  for (const auto& p : pending)
    groups[{delivery_key(p.entry.section), p.entry.patid}].push_back(&p);
  for (const auto& [key, members] : groups) {
    const Target* target = nullptr;
    for (const auto& t : targets)
      if (lower_trimmed(t.section) == key.first && t.takes_pushes() &&
          !section_excluded(t.section, settings.send_excluded)) {
        target = &t;
        break;
      }
    // A program that is gone, excluded or takes no pushes, or an entry without a patient id,
    // leaves nobody to address.
    if (!target || key.second.empty()) continue;
    auto folder = make_push_work_folder();
    if (!folder) continue;
    Request request{target->section, key.second, {}, 60000};
    std::vector<std::string> ids;
    for (auto* p : members) {
      Item it;
      it.mmoid = mmoid_for_photo(p->photo_id);
      it.deleted = true;
      request.items.push_back(std::move(it));
      ids.push_back(p->photo_id);
    }
    const Outcome o = push_to_practice_software(*folder, request);
    // After a time-out the folder is left in place; purge_stale_push_work_folders removes it once
    // it is more than an hour old.
    if (!o.timed_out) {
      std::error_code ec;
      fs::remove_all(*folder, ec);
    }
    if (!o.ok) {
      ZV_WARN(kPushTarget, "[VDDS envoi] suppression(s) non annoncée(s) à {} : {}", target->name,
              describe_push_outcome(target->name, request.items.size(), o));
      continue;
    }
    // Must come before the lock below, because this wait takes the catalogue lock itself.
    wait_past_updated_at(*state, ids);
    if (auto guard = catalog::lock_open_catalog(*state)) {
      sql::Db& db = (**guard)->conn;
      for (const auto& id : ids) {
        // The record is read again, as the catalogue was unlocked during the push and it may have
        // changed since.
        auto text =
            db.query_row("SELECT pvs_sent FROM photos WHERE id = ?1", {id},
                         [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); });
        if (!text) continue;
        DeliveryMap m = read_delivery_map(*text);
        // Nothing erased means nothing to write, which also leaves an unreadable text untouched.
        // When the last entry goes, the column becomes NULL and the photo is no longer collected.
        if (m.erase(key.first) == 0) continue;
        (void)catalog::set_pvs_sent(db, id, encode_pvs_sent(m));
      }
    }
    ZV_INFO(kPushTarget, "[VDDS envoi] {} suppression(s) annoncée(s) à {} (patient {})",
            request.items.size(), target->name, key.second);
  }
}

void flush_push_queue(const host::App& app, const std::optional<std::string>& session_id) {
  const auto settings = settings::get_vdds_settings();
  if (!has_push_target(settings)) return;
  std::lock_guard<std::mutex> lock(push_lock());
  purge_stale_push_work_folders();
  auto queue = open_push_queue();
  if (!queue) {
    ZV_WARN(kPushTarget, "[VDDS envoi] file d'attente indisponible : {}", queue.error());
    return;
  }
  // Done before the auto_send test, so deletions are announced even when automatic sending is off.
  announce_deleted_photos(app, settings);
  if (!settings.auto_send) return;
  // Leaving a session queues again its photos that have a delivery of mode "image". The catalogue
  // guard ends before the queue is written.
  if (session_id && settings.resend_edited) {
    std::vector<std::string> again;
    if (auto state = app.try_state<catalog::CatalogState>()) {
      if (auto guard = catalog::lock_open_catalog(*state)) {
        auto rows = (**guard)->conn.query_all(
            "SELECT id, pvs_sent FROM photos\n"
            "WHERE session_id = ?1 AND deleted_at IS NULL AND pvs_sent IS NOT NULL AND pvs_sent "
            "<> ''",
            {*session_id}, [](const sql::Row& r) -> Result<std::pair<std::string, std::string>> {
              ZV_TRY(auto a, r.get<std::string>(0));
              ZV_TRY(auto b, r.get<std::string>(1));
              return std::pair{a, b};
            });
        if (rows)
          for (const auto& [id, sent] : *rows) {
            auto m = decode_pvs_sent(trimmed(sent));
            if (!m) continue;
            for (const auto& [k, e] : *m)
              if (e.mode == "image") {
                // One such delivery is enough; the break keeps the photo from being listed once
                // per program.
                again.push_back(id);
                break;
              }
          }
      }
    }
    (void)enqueue_push_photos(*queue, again);
  }
  // Read after the step above, so the photos just queued again are part of this send.
  auto ids = queued_photos(*queue);
  if (!ids || ids->empty()) return;
  const PushSummary summary = send_photos_to_practice_software(app, *queue, settings, *ids, false);
  if (!summary.results.empty()) (void)app.emit("vdds-push:done", summary.to_json());
}

// The reason "sessionExit" flushes whatever the chosen moment. Any other reason flushes only when
// sending is not reserved for the session's end, and then without a session, so no photo is queued
// again.
void request_push_flush(const host::App& app, const std::string& reason,
                        const std::optional<std::string>& session_id) {
  const auto settings = settings::get_vdds_settings();
  if (reason == "sessionExit")
    flush_push_queue(app, session_id);
  else if (settings.auto_send_moment != settings::AutoSendMoment::SessionExit)
    flush_push_queue(app, std::nullopt);
}

// Returns at once; the work runs detached on the blocking pool and its failure is only logged.
void vdds_push_enqueue_photo(const host::App& app, const std::string& photo_id) {
  if (!locate_vdds_bridge_exe()) return;
  app.runtime().spawn_blocking_detached([app, photo_id] {
    const auto settings = settings::get_vdds_settings();
    if (!settings.auto_send) return;
    // An unreadable list of programs is no reason to lose the photo: it is queued all the same.
    const TargetList list = practice_targets(false);
    bool target = !list.readable;
    for (const auto& t : list.targets)
      if (t.takes_pushes() && !section_excluded(t.section, settings.send_excluded)) target = true;
    if (!target) return;
    {
      // The block closes this queue connection before the flush below opens its own.
      auto queue = open_push_queue();
      Status queued = queue ? enqueue_push_photos(*queue, {photo_id}) : Status(fail(queue.error()));
      if (!queued) {
        ZV_WARN(kPushTarget, "[VDDS envoi] photo non mise en file : {}", queued.error());
        return;
      }
    }
    if (settings.auto_send_moment == settings::AutoSendMoment::EachPhoto)
      flush_push_queue(app, std::nullopt);
  });
}

// Announces deletions outside a flush, without opening the queue. It takes push_lock because
// announce_deleted_photos relies on its caller for it.
void vdds_push_announce_deletions(const host::App& app) {
  if (!locate_vdds_bridge_exe()) return;
  app.runtime().spawn_blocking_detached([app] {
    const auto settings = settings::get_vdds_settings();
    if (!has_push_target(settings)) return;
    std::lock_guard<std::mutex> lock(push_lock());
    announce_deleted_photos(app, settings);
  });
}

// Hands the ingest and catalogue code the two functions to call.
void install_push_hooks() {
  ingest::set_push_enqueuer(&vdds_push_enqueue_photo);
  catalog::set_deletion_announcer(&vdds_push_announce_deletions);
}

}  // namespace zv::vdds_push
