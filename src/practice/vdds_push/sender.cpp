/*
 * Sends photos to the practice programs of their patients and keeps the queue in step with the
 * results. Rows are read under the catalogue lock, grouped by patient, and each group goes to each
 * matching program as one request. A successful delivery is recorded in the photo's map, which is
 * what later keeps an automatic push from sending it again. A photo leaves the queue when no
 * program is left wanting it, so a partly failed one is tried again only where it is still needed.
 */
#include "zelvio/practice/vdds_push/sender.h"

#include <map>
#include <set>

#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/practice/vdds_push/media.h"
#include "zelvio/practice/vdds_push/push_queue.h"

namespace zv::vdds_push {

namespace {

// What one push needs to know of a photo, copied out of the catalogue so that the lock can be
// released. stamp is the edit signature at the time of reading.
struct PushPhoto {
  catalog::SeriesOrderPhoto row;
  std::string system;
  std::string external_id;
  std::string stamp;
  DeliveryMap delivered;
};

constexpr std::uint64_t kPushTimeoutMs = 60000;

std::optional<fs::path> resolve(const fs::path& root, const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return catalog::resolve_catalog_path(root, *s);
}

// Fails for a photo that is deleted, lies in a deleted session or is a reference picture, just as
// for an unknown id; photo_row_exists then tells these cases apart. The step is joined only if it
// belongs to the session's current scenario, and is otherwise left empty.
Result<PushPhoto> read_photo(catalog::CatalogManager& m, const std::string& id) {
  return m.conn.query_row(
      "SELECT p.id, COALESCE(p.captured_at_exif, p.created_at), COALESCE(p.created_at, ''), "
      "p.cached_thumbnail_path, p.proxy_path, p.raw_path, s.title, st.name, st.position, st.id, "
      "COALESCE(pa.external_system, ''), COALESCE(pa.external_id, ''), p.pvs_sent, "
      "COALESCE(pa.profil_source_photo_id = p.id, 0) "
      "FROM photos p JOIN sessions s ON s.id = p.session_id "
      "JOIN patients pa ON pa.id = s.patient_id "
      "LEFT JOIN shooting_scenario_steps st ON st.id = p.scenario_step_id AND st.scenario_id = "
      "s.scenario_id "
      "WHERE p.id = ?1 AND p.deleted_at IS NULL AND s.deleted_at IS NULL AND "
      "COALESCE(p.is_reference, 0) = 0",
      {id}, [&](const sql::Row& r) -> Result<PushPhoto> {
        PushPhoto p;
        ZV_TRY(p.row.id, r.get<std::string>(0));
        ZV_TRY(p.row.captured_at, r.get<std::string>(1));
        ZV_TRY(p.row.created_at, r.get<std::string>(2));
        ZV_TRY(p.row.cached_thumbnail, r.get<std::optional<std::string>>(3));
        ZV_TRY(auto proxy, r.get<std::optional<std::string>>(4));
        ZV_TRY(auto raw, r.get<std::optional<std::string>>(5));
        p.row.proxy_path = resolve(m.config.root_path, proxy);
        p.row.original_path = resolve(m.config.root_path, raw);
        ZV_TRY(p.row.session_title, r.get<std::optional<std::string>>(6));
        ZV_TRY(p.row.step_name, r.get<std::optional<std::string>>(7));
        ZV_TRY(p.row.step_position, r.get<std::optional<std::int64_t>>(8));
        ZV_TRY(p.row.step_id, r.get<std::optional<std::string>>(9));
        ZV_TRY(auto system, r.get<std::string>(10));
        ZV_TRY(auto ext, r.get<std::string>(11));
        ZV_TRY(auto sent, r.get<std::optional<std::string>>(12));
        ZV_TRY(p.row.is_profile_photo, r.get<bool>(13));
        p.system = lower_trimmed(system);
        p.external_id = trimmed(ext);
        p.delivered = read_delivery_map(sent);
        return p;
      });
}

// Looks for the row in whatever state, deleted ones included.
bool photo_row_exists(sql::Db& db, const std::string& id) {
  auto r = db.query_optional("SELECT 1 FROM photos WHERE id = ?1", {id},
                             [](const sql::Row& r) { return r.get<std::int64_t>(0); });
  return !r || r->has_value();  // a failed look counts as present: the photo is not kept queued
}

// A manual send always goes out. Otherwise a photo is needed if the program has no entry for it,
// or if it got a full image whose edit signature has changed and resending is switched on. Entries
// of mode "annonce" or "import" are not sent again automatically.
bool needs(const PushPhoto& p, const Target& t, const settings::VddsSettings& s, bool manual) {
  if (manual) return true;
  auto it = p.delivered.find(delivery_key(t.section));
  if (it == p.delivered.end()) return true;
  return s.resend_edited && it->second.mode == "image" && it->second.stamp != p.stamp;
}

void remove_dir(const fs::path& d) {
  std::error_code ec;
  fs::remove_all(d, ec);
}

struct Delivery {
  PushTargetResult result;
  std::set<std::string> undelivered;
};

// Sends the selected photos of one patient to one program and tells which did not arrive. Programs
// taking images directly get full copies, the others an announcement with a thumbnail if they want
// one. The catalogue lock must be free on entry, as the steps inside take it themselves.
Delivery deliver(const host::App& app, catalog::CatalogState& state, const Target& t,
                 const std::string& patid, const std::vector<const PushPhoto*>& selected,
                 bool manual) {
  Delivery d;
  d.result.target = t.name;
  // For failures before the program is contacted: all selected photos count as undelivered and so
  // stay queued.
  auto all_fail = [&](std::string message) {
    d.result.count = selected.size();
    d.result.message = "Envoi vers " + t.name + " impossible : " + message;
    for (auto* p : selected) d.undelivered.insert(p->row.id);
    return d;
  };
  auto folder = make_push_work_folder();
  if (!folder) return all_fail(folder.error());
  ExportResponse exported;
  if (t.direct_image) {
    ExportRequest req;
    for (auto* p : selected) req.mmoids.push_back(mmoid_for_photo(p->row.id));
    req.dir = folder->string();
    auto r = export_media_files(app, req);
    if (!r) {
      remove_dir(*folder);
      return all_fail(r.error());
    }
    exported = std::move(*r);
    for (const auto& [k, v] : exported.errors)
      ZV_WARN(kPushTarget, "[VDDS envoi] copie de {} impossible : {}", k, v);
  }
  Request request{t.section, patid, {}, kPushTimeoutMs};
  std::vector<std::string> with_item;
  const std::uint32_t bw = t.thumb_x.value_or(320), bh = t.thumb_y.value_or(240);
  for (auto* p : selected) {
    Item it;
    it.mmoid = mmoid_for_photo(p->row.id);
    std::tie(it.date, it.time) = vdds_date_time(p->row.captured_at);
    // Without a usable capture date, date and time are both taken from the creation time, so the
    // two never come from different sources.
    if (it.date.empty()) std::tie(it.date, it.time) = vdds_date_time(p->row.created_at);
    it.comment = media_comment(p->row);
    if (t.direct_image) {
      auto found = exported.paths.find(it.mmoid);
      // No copy, no item: the photo is left out of the request and ends up undelivered, while the
      // others still go.
      if (found == exported.paths.end()) continue;
      it.image = found->second;
      // Only the first item of a manual send is activated, and never one of an automatic push. The
      // test works because the item is added to the list after it.
      it.activate = manual && request.items.empty();
    } else if (t.want_thumbnails) {
      const fs::path dest = *folder / (it.mmoid + ".jpg");
      // A failed thumbnail does not hold the photo back; it is announced without a picture.
      if (auto w = write_media_jpeg(app, p->row, dest, bw, bh))
        it.thumbnail = dest.string();
      else
        ZV_WARN(kPushTarget, "[VDDS envoi] vignette de {} impossible : {}", it.mmoid, w.error());
    }
    request.items.push_back(std::move(it));
    with_item.push_back(p->row.id);
  }
  if (request.items.empty()) {
    remove_dir(*folder);
    return all_fail("aucune copie n'a pu être préparée");
  }
  const Outcome o = push_to_practice_software(*folder, request);
  const std::string text = describe_push_outcome(t.name, request.items.size(), o);
  const char* mode = t.direct_image ? "image" : "annonce";
  if (o.ok) {
    // Must run before the lock below is taken, since it locks the catalogue itself and sleeps in
    // between.
    wait_past_updated_at(state, with_item);
    if (auto guard = catalog::lock_open_catalog(state)) {
      sql::Db& db = (**guard)->conn;
      const std::string at = delivery_time_now();
      for (auto* p : selected) {
        if (std::find(with_item.begin(), with_item.end(), p->row.id) == with_item.end()) continue;
        // Stores the signature read before the export, not a fresh one: an edit made during the
        // push then shows as a difference and can lead to a resend. A failed write is only logged,
        // and the photo still counts as delivered.
        if (auto u = update_delivery_map(db, p->row.id, {t.section, patid, at, mode, p->stamp}); !u)
          ZV_WARN(kPushTarget, "[VDDS envoi] remise non retenue pour {} : {}", p->row.id,
                  u.error());
      }
    }
    // The request and result files are already gone, so after an announcement without thumbnails
    // the folder is empty and disappears.
    std::error_code ec;
    fs::remove(*folder, ec);  // only when empty: handed files stay for the practice program
    ZV_INFO(kPushTarget, "[VDDS envoi] {} ({}, patient {})", text, mode, patid);
  } else {
    // After a time-out the program may still be reading the files, so they stay in place;
    // purge_stale_push_work_folders clears such folders once they are over an hour old.
    if (!o.timed_out) remove_dir(*folder);
    ZV_WARN(kPushTarget, "[VDDS envoi] {} ({}, patient {})", text, mode, patid);
  }
  for (auto* p : selected)
    if (!o.ok || std::find(with_item.begin(), with_item.end(), p->row.id) == with_item.end())
      d.undelivered.insert(p->row.id);
  d.result.ok = o.ok;
  d.result.timed_out = o.timed_out;
  d.result.count = request.items.size();
  d.result.message = text;
  return d;
}

}  // namespace

// Tokens are compared as they stand with the lower-case system, so a token containing capitals
// does not match. An empty system returns early, so it cannot match an empty token.
std::vector<Target> targets_for_system(const std::vector<Target>& targets,
                                       const settings::VddsSettings& settings,
                                       const std::string& system) {
  const std::string s = lower_trimmed(system);
  std::vector<Target> out;
  if (s.empty()) return out;
  for (const auto& t : targets)
    if (t.token == s && t.takes_pushes() && !section_excluded(t.section, settings.send_excluded))
      out.push_back(t);
  return out;
}

// Works in three steps: read the photos, group them by patient, deliver each group. Nothing here
// adds to the queue, so a manually sent photo that fails and was not queued is not retried later.
// If the catalogue is not open, the queue stays untouched and the summary empty.
PushSummary send_photos_to_practice_software(const host::App& app, sql::Db& queue,
                                             const settings::VddsSettings& settings,
                                             const std::vector<std::string>& ids, bool manual) {
  PushSummary summary;
  summary.manual = manual;
  auto state = app.try_state<catalog::CatalogState>();
  std::vector<PushPhoto> photos;
  {
    auto guard = state ? catalog::lock_open_catalog(*state)
                       : Result<catalog::CatalogGuard>(fail(catalog::kCatalogNotOpen));
    if (!guard) {
      ZV_WARN(kPushTarget, "[VDDS envoi] photos illisibles : {}", guard.error());
      return summary;
    }
    catalog::CatalogManager& m = ***guard;
    for (const auto& id : ids) {
      auto p = read_photo(m, id);
      if (p) {
        // Read under the same lock as the row, so the signature belongs to the state that was
        // read.
        p->stamp = edit_signature(m.conn, id);
        photos.push_back(std::move(*p));
      } else if (photo_row_exists(m.conn, id)) {
        // The row is there but cannot be pushed, for instance because it is deleted or a reference
        // picture, so waiting would not help.
        remove_from_queue(queue, id);
        ++summary.skipped;
      }
      // No row at all: the photo may belong to another catalogue of the workstation and stays.
    }
  }
  const TargetList list = practice_targets(false);
  // Holds pointers into photos, which must therefore not grow or move from here on.
  std::map<std::pair<std::string, std::string>, std::vector<const PushPhoto*>> groups;
  for (const auto& p : photos) {
    // Without a system and an id there is no patient in a practice program to send to.
    if (p.system.empty() || p.external_id.empty()) {
      remove_from_queue(queue, p.row.id);
      ++summary.skipped;
      continue;
    }
    if (targets_for_system(list.targets, settings, p.system).empty()) {
      // An unreadable list says nothing about the programs: the photo waits for a later flush.
      if (list.readable) {
        remove_from_queue(queue, p.row.id);
        ++summary.skipped;
      }
      continue;
    }
    groups[{p.system, p.external_id}].push_back(&p);
  }
  for (const auto& [key, members] : groups) {
    std::set<std::string> undelivered;
    for (const auto& t : targets_for_system(list.targets, settings, key.first)) {
      std::vector<const PushPhoto*> selected;
      for (auto* p : members)
        if (needs(*p, t, settings, manual)) selected.push_back(p);
      if (selected.empty()) continue;
      Delivery d = deliver(app, *state, t, key.second, selected, manual);
      // Counts deliveries, not photos: three photos for two programs with one failure give 5 sent
      // and 1 failed.
      summary.sent += selected.size() - d.undelivered.size();
      summary.failed += d.undelivered.size();
      undelivered.insert(d.undelivered.begin(), d.undelivered.end());
      summary.results.push_back(std::move(d.result));
    }
    // A single failed program keeps the photo queued. The next automatic flush skips the programs
    // already recorded for it, while a photo that no program needed is removed here as well.
    for (auto* p : members)
      if (!undelivered.count(p->row.id)) remove_from_queue(queue, p->row.id);
  }
  return summary;
}

}  // namespace zv::vdds_push
