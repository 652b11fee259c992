// The predefined labels with their reference pictures, and the photos users mark as
// references, grouped by patient.
#include <algorithm>
#include <unordered_map>

#include "gallery_detail.h"
#include "gallery_ops.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/photos/photo_record.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/core/log.h"

namespace zv::catalog {
namespace {

// Each search resumes after the text just inserted, so a replacement that contains the searched
// text is not replaced again. The searched text must not be empty: it would match at every
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A failed count reads as 0. That is acceptable because the results go to the log and decide
// nothing, so a caller that needs to tell an error from an empty table can't use this.
std::int32_t count_or_zero(sql::Db& db, const char* sql) {
  auto n = db.query_value<std::int32_t>(sql);
  return n ? *n : 0;
}

// Purely diagnostic: a failed step ends the loop like the last row does, and a row that can't be
// read is skipped, so a problem here does not fail the caller's request. The statement must select
// the label text first and the nullable path second.
void log_first_labels(sql::Stmt& st) {
  while (true) {
    auto has_row = st.step();
    if (!has_row || !*has_row) return;
    auto text = st.row().get<std::string>(0);
    auto path = st.row().get<std::optional<std::string>>(1);
    if (!text || !path) continue;
    ZV_INFO(kGalleryLog, "[get_reference_labels] Label: '{}', reference_image_path: {}", *text,
            *path ? "Some(\"" + **path + "\")" : std::string("None"));
  }
}

// One patient's entry while the rows are being read. The sort key is the lower-cased full name,
// computed once when the group is made so that sorting does not fold the names again at each
// comparison; it is not part of the answer.
struct ReferenceGroup {
  std::string patient_id;
  std::string patient_name;
  std::string sort_key;
  ordered_json photos = ordered_json::array();
};

}  // namespace

// The counts and the sample are there for the log; the answer comes from the last query alone. The
// catalogue lock is held throughout, so the logged totals and the returned list describe the same
// state of the catalogue.
Result<ordered_json> get_reference_labels(CatalogState& state) {
  ZV_INFO(kGalleryLog, "[get_reference_labels] Début de la requête");
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  const std::int32_t live = count_or_zero(
      db, "SELECT COUNT(*) FROM custom_labels WHERE is_predefined = 1 AND deleted_at IS NULL");
  const std::int32_t with_path = count_or_zero(
      db,
      "SELECT COUNT(*) FROM custom_labels WHERE is_predefined = 1 AND deleted_at IS NULL AND "
      "reference_image_path IS NOT NULL");
  ZV_INFO(kGalleryLog,
          "[get_reference_labels] Total labels synced: {}, avec reference_image_path: {}", live,
          with_path);
  {
    ZV_TRY(sql::Stmt first, db.prepare("SELECT label_text, reference_image_path FROM "
                                       "custom_labels WHERE is_predefined = 1 LIMIT 5"));
    log_first_labels(first);
  }
  // Rows without a picture are filtered out here, which is why the path can be read below as a
  // plain string while the group stays optional. SQLite sorts NULL first in ascending order, so
  // labels without a group lead the list.
  ZV_TRY(auto rows,
         db.query_all("SELECT id, label_text, reference_image_path, label_group FROM "
                      "custom_labels WHERE reference_image_path IS NOT NULL AND is_predefined = "
                      "1 AND deleted_at IS NULL ORDER BY label_group ASC, label_text ASC",
                      {}, [](const sql::Row& r) -> Result<ordered_json> {
                        ZV_TRY(std::string id, r.get<std::string>(0));
                        ZV_TRY(std::string text, r.get<std::string>(1));
                        ZV_TRY(std::string path, r.get<std::string>(2));
                        ZV_TRY(auto group, r.get<std::optional<std::string>>(3));
                        ordered_json j = ordered_json::object();
                        j["id"] = id;
                        j["labelText"] = text;
                        j["proxyPath"] = path;
                        // The thumbnail's path is derived, not stored: "labels/proxy/a.jpg" gives
                        // "labels/thumbnails/a.jpg". A path without a "/proxy/" part comes out
                        // unchanged, so both keys then hold the same text.
                        j["thumbnailPath"] = replace_all(path, "/proxy/", "/thumbnails/");
                        j["labelGroup"] = opt_json(group);
                        return j;
                      }));
  ZV_INFO(kGalleryLog, "[get_reference_labels] Retourne {} labels avec images de référence",
          rows.size());
  return to_array(std::move(rows));
}

// Builds the groups in one pass over the joined rows, then orders them by name. Without a search
// text all reference photos are returned; with one, it may match either "first last" or "last
// first".
Result<ordered_json> get_user_references(const host::App& app, CatalogState& state,
                                         const std::optional<std::string>& search_patient) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  const std::filesystem::path root = (*guard)->config.root_path;
  // The name is matched literally: '%', '_' and '\' typed by the user are escaped.
  const sql::Value search =
      search_patient ? sql::Value(escape_like(*search_patient)) : sql::Value();
  // One bound value serves all the uses of ?1, and NULL switches the name filter off. The pattern
  // has '%' on both sides, so "ann" also finds "Joanna". Within a patient the newest capture comes
  // first, and photos without a capture date come last.
  ZV_TRY(sql::Stmt st,
         db.prepare("SELECT p.id, p.thumb_path, p.cached_thumbnail_path, p.proxy_path, "
                    "p.original_filename, p.session_id, p.captured_at_exif, s.patient_id, "
                    "pat.prenom, pat.nom FROM photos p JOIN sessions s ON p.session_id = s.id "
                    "JOIN patients pat ON s.patient_id = pat.id WHERE p.deleted_at IS NULL AND "
                    "p.is_reference = 1 AND (?1 IS NULL OR (pat.prenom || ' ' || pat.nom) LIKE "
                    "'%' || ?1 || '%' ESCAPE '\\' OR (pat.nom || ' ' || pat.prenom) LIKE '%' || "
                    "?1 || '%' ESCAPE '\\') ORDER BY pat.nom, pat.prenom, p.captured_at_exif "
                    "DESC"));
  ZV_TRY_VOID(st.bind_all({search}));
  std::vector<ReferenceGroup> groups;
  std::unordered_map<std::string, std::size_t> by_patient;
  std::size_t photo_count = 0;
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    const sql::Row r = st.row();
    ZV_TRY(std::string id, r.get<std::string>(0));
    ZV_TRY(std::string thumb, r.get<std::string>(1));
    ZV_TRY(auto cached, r.get<std::optional<std::string>>(2));
    ZV_TRY(auto proxy, r.get<std::optional<std::string>>(3));
    ZV_TRY(std::string filename, r.get<std::string>(4));
    ZV_TRY(std::string session_id, r.get<std::string>(5));
    ZV_TRY(auto captured_at, r.get<std::optional<std::string>>(6));
    ZV_TRY(std::string patient_id, r.get<std::string>(7));
    ZV_TRY(std::string prenom, r.get<std::string>(8));
    ZV_TRY(std::string nom, r.get<std::string>(9));

    ordered_json photo = ordered_json::object();
    photo["id"] = id;
    // An empty stored thumbnail stays an empty text here, not null.
    photo["thumbPath"] = thumb.empty() ? std::string() : *resolve_stored_path(root, thumb);
    photo["cachedThumbnailPath"] =
        cached ? opt_json(thumbnail_cache::resolve_cached_thumbnail_path(app, *cached))
               : ordered_json(nullptr);
    photo["proxyPath"] =
        proxy ? opt_json(resolve_stored_path(root, *proxy)) : ordered_json(nullptr);
    photo["originalFilename"] = filename;
    photo["sessionId"] = session_id;
    photo["capturedAt"] = opt_json(captured_at);

    // The map holds positions in the vector, not pointers, because push_back may move the groups.
    // The size is read before the push, so it is the index the new group will get: with two groups
    // present, a new patient is entered at 2. Grouping by id keeps two patients of the same name
    // apart even when their rows alternate.
    auto [it, added] = by_patient.try_emplace(patient_id, groups.size());
    if (added) {
      std::string name = prenom + " " + nom;
      groups.push_back({patient_id, name, to_lower_unicode(name)});
    }
    groups[it->second].photos.push_back(std::move(photo));
    ++photo_count;
  }
  // The query orders by last name and compares raw text; this final order goes by the folded
  // "first last" name. A stable sort keeps patients with equal names in the order the query met
  // them. Photos inside a group are not touched and stay newest first.
  std::stable_sort(
      groups.begin(), groups.end(),
      [](const ReferenceGroup& a, const ReferenceGroup& b) { return a.sort_key < b.sort_key; });
  ZV_INFO(kGalleryLog, "get_user_references: {} groupes, {} photos total", groups.size(),
          photo_count);
  ordered_json out = ordered_json::array();
  for (ReferenceGroup& g : groups) {
    ordered_json j = ordered_json::object();
    j["patientId"] = g.patient_id;
    j["patientName"] = g.patient_name;
    j["photos"] = std::move(g.photos);
    out.push_back(std::move(j));
  }
  return out;
}

// Marking the row 'pending' in the same statement keeps the flag and its sync state together: the
// flag can't change without the row being queued for synchronisation. Setting the value it already
// has marks the row again, and an unknown id changes nothing yet succeeds.
Status photo_set_is_reference(CatalogState& state, const std::string& photo_id, bool is_reference) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute(
      "UPDATE photos SET is_reference = ?, sync_status = 'pending' WHERE id = ?",
      {is_reference ? 1 : 0, photo_id});
  if (!r) return fail("Erreur mise à jour is_reference: " + r.error());
  ZV_INFO(kGalleryLog, "Photo {} marquée comme référence: {}", photo_id, is_reference);
  return {};
}

// Runs the same update once per id under a single lock, so no other holder of the catalogue lock
// comes in between. The first failing statement ends the loop and its id is put in the message. An
// empty list succeeds without touching the database.
Status photos_batch_set_is_reference(CatalogState& state, const std::vector<std::string>& ids,
                                     bool is_reference) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  for (const std::string& id : ids) {
    auto r = (*guard)->conn.execute(
        "UPDATE photos SET is_reference = ?, sync_status = 'pending' WHERE id = ?",
        {is_reference ? 1 : 0, id});
    if (!r) return fail("Erreur mise à jour is_reference pour " + id + ": " + r.error());
  }
  ZV_INFO(kGalleryLog, "{} photos marquées comme référence: {}", ids.size(), is_reference);
  return {};
}

}  // namespace zv::catalog
