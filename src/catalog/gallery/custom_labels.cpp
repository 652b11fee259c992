// The catalogue's label list (predefined and user labels) and the label each photo carries,
// with the labels' usage counters.
#include <unordered_set>

#include "gallery_detail.h"
#include "gallery_ops.h"
#include "zelvio/catalog/seeds/label_seeds.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {
namespace {

constexpr const char* kTextTaken = "Un libellé avec ce texte existe déjà";

// Reads columns by position, so each query passed in must select id, text, usage count and
// creation date in that order. The predefined flag comes from the caller, whose WHERE clause has
// already fixed it.
Result<ordered_json> label_entries(sql::Db& db, const char* sql, bool predefined) {
  ZV_TRY(auto rows, db.query_all(sql, {}, [&](const sql::Row& r) -> Result<ordered_json> {
    ordered_json j = ordered_json::object();
    ZV_TRY(std::string id, r.get<std::string>(0));
    ZV_TRY(std::string text, r.get<std::string>(1));
    ZV_TRY(std::int32_t usage, r.get<std::int32_t>(2));
    ZV_TRY(std::string created_at, r.get<std::string>(3));
    j["id"] = id;
    j["labelText"] = text;
    j["usageCount"] = usage;
    j["createdAt"] = created_at;
    j["isPredefined"] = predefined;
    return j;
  }));
  return to_array(std::move(rows));
}

// A text another row (live or deleted) already has; `except` leaves one row out.
Status check_text_free(sql::Db& db, const std::string& text,
                       const std::optional<std::string>& except) {
  // Leaving out the row's own id lets a label be saved again with its unchanged text.
  auto taken = except
                   ? db.query_value<bool>(
                         "SELECT EXISTS(SELECT 1 FROM custom_labels WHERE "
                         "label_text = ? AND id != ?)",
                         {text, *except})
                   : db.query_value<bool>(
                         "SELECT EXISTS(SELECT 1 FROM custom_labels WHERE label_text = ?)", {text});
  // Two levels: an empty result means the query failed, while a true value inside it means the
  // text is taken.
  if (!taken) return fail("Erreur vérification unicité: " + taken.error());
  if (*taken) return fail(kTextTaken);
  return {};
}

// Gives nullopt for a photo without a label and also when the query gives no result, so callers
// see both as no previous label.
std::optional<std::string> current_label(sql::Db& db, const std::string& photo_id) {
  auto r = db.query_value<std::optional<std::string>>("SELECT label_id FROM photos WHERE id = ?",
                                                      {photo_id});
  return r ? *r : std::nullopt;
}

// The counter stops at zero: 3 becomes 2, but 0 stays 0. The outcome is dropped, so a failed
// counter update does not fail the label change.
void lower_counter(sql::Db& db, const std::string& label_id) {
  (void)db.execute("UPDATE custom_labels SET usage_count = MAX(0, usage_count - 1) WHERE id = ?",
                   {label_id});
}

void raise_counter(sql::Db& db, const std::string& label_id, std::int64_t by) {
  (void)db.execute("UPDATE custom_labels SET usage_count = usage_count + ? WHERE id = ?",
                   {by, label_id});
}

// Sets one photo's label and lowers its previous label's counter; answers the number of photo
// rows changed (0 for an unknown id).
Result<std::int64_t> apply_label(sql::Db& db, const std::string& photo_id,
                                 const std::optional<std::string>& label_id) {
  // Must be read before the UPDATE, which overwrites the only record of the old label.
  const auto previous = current_label(db, photo_id);
  auto changed =
      db.execute("UPDATE photos SET label_id = ? WHERE id = ?", {sql::Value(label_id), photo_id});
  if (!changed) return fail("Erreur application libellé: " + changed.error());
  // Also runs when the new label equals the old one: a counter at 3 drops to 2 here and the
  // caller's raise brings it back to 3.
  if (previous) lower_counter(db, *previous);
  return *changed;
}

}  // namespace

// Both lists are read under one guard. Predefined labels come alphabetically, the user's own by
// most used first and then by text; deleted ones appear in neither.
Result<ordered_json> custom_label_list(CatalogState& state) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY(ordered_json predefined,
         label_entries(db,
                       "SELECT id, label_text, usage_count, created_at FROM custom_labels WHERE "
                       "is_predefined = 1 AND deleted_at IS NULL ORDER BY label_text ASC",
                       true));
  ZV_TRY(ordered_json custom,
         label_entries(db,
                       "SELECT id, label_text, usage_count, created_at FROM custom_labels WHERE "
                       "is_predefined = 0 AND deleted_at IS NULL ORDER BY usage_count DESC, "
                       "label_text ASC",
                       false));
  ordered_json out = ordered_json::object();
  out["predefined"] = std::move(predefined);
  out["custom"] = std::move(custom);
  return out;
}

// The text check and the insert run under the same guard, so no other holder of it can take the
// text in between.
Result<ordered_json> custom_label_create(CatalogState& state, const std::string& text) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  const std::string id = uuid_v4();
  ZV_TRY_VOID(check_text_free(db, text, std::nullopt));
  auto inserted = db.execute(
      "INSERT INTO custom_labels (id, label_text, usage_count) VALUES (?, ?, 0)", {id, text});
  if (!inserted) return fail("Erreur création libellé: " + inserted.error());
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["labelText"] = text;
  out["usageCount"] = 0;
  return out;
}

// Nothing restricts this to user labels: a predefined one can be renamed too, until a reset
// restores its text. An unknown id changes no row and still succeeds.
Status custom_label_update(CatalogState& state, const std::string& id, const std::string& text) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY_VOID(check_text_free(db, text, id));
  auto r = db.execute("UPDATE custom_labels SET label_text = ? WHERE id = ?", {text, id});
  if (!r) return fail("Erreur mise à jour libellé: " + r.error());
  return {};
}

// Sets a deletion date and keeps the row. Photos keep their label_id, and the text still counts as
// taken for new labels.
Status custom_label_delete(CatalogState& state, const std::string& id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute(
      "UPDATE custom_labels SET deleted_at = datetime('now') WHERE id = ?", {id});
  if (!r) return fail("Erreur suppression libellé: " + r.error());
  return {};
}

// Counts the photo rows that point to the label instead of reading usage_count, which is kept
// separately.
Result<ordered_json> custom_label_check_usage(CatalogState& state, const std::string& id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  ZV_TRY(std::int32_t n, (*guard)->conn.query_value<std::int32_t>(
                             "SELECT COUNT(*) FROM photos WHERE label_id = ?", {id}));
  ordered_json out = ordered_json::object();
  out["isUsed"] = n > 0;
  out["photoCount"] = n;
  return out;
}

// First restores the predefined rows that exist, matching them by id so that renamed or deleted
// ones are found, then runs the seeding. Usage counters are left alone by the restoring statement.
Status custom_labels_reset_predefined(CatalogState& state) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // The numbered parameters let the values be bound as id then text, although the text comes first
  // in the SQL.
  auto restore = db.prepare(
      "UPDATE custom_labels SET label_text = ?2, deleted_at = NULL, is_predefined = 1 WHERE "
      "id = ?1");
  if (!restore) return fail("Erreur rétablissement libellés: " + restore.error());
  for (const PredefinedLabel& l : predefined_labels()) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round starts with a reset.
    restore->reset();
    Status done = restore->bind_all({l.id, l.text});
    // Stepping happens only after a successful bind; either failure ends up in the same status,
    // reported below with the label's text.
    if (done) {
      auto stepped = restore->step();
      if (!stepped) done = std::move(stepped).take_error();
    }
    if (!done) return fail("Erreur rétablissement '" + std::string(l.text) + "': " + done.error());
  }
  if (auto seeded = seed_predefined_custom_labels(db); !seeded)
    return fail("Erreur seed libellés: " + seeded.error());
  return {};
}

Status photo_set_label(CatalogState& state, const std::string& photo_id,
                       const std::optional<std::string>& label_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY(std::int64_t changed, apply_label(db, photo_id, label_id));
  // An unknown photo changes 0 rows, so no counter rises, yet the call succeeds. Without a label
  // there is nothing to raise.
  if (label_id && changed > 0) raise_counter(db, *label_id, changed);
  return {};
}

Status photo_batch_set_label(CatalogState& state, const std::vector<std::string>& photo_ids,
                             const std::optional<std::string>& label_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // The new label's counter rises by the photos that changed: a repeated id is one photo.
  std::unordered_set<std::string> seen;
  std::int64_t changed = 0;
  for (const std::string& id : photo_ids) {
    // With the new label's counter at 0 and ids a, b, a, two photos change and it ends at 2.
    // Handling a again would lower a counter already at 0 and then add 3.
    if (!seen.insert(id).second) continue;
    ZV_TRY(std::int64_t n, apply_label(db, id, label_id));
    changed += n;
  }
  // Raised once for the whole batch, while the previous labels were lowered photo by photo inside
  // apply_label.
  if (label_id && changed > 0) raise_counter(db, *label_id, changed);
  return {};
}

// The join does not look at deleted_at, so a photo still shows the text of a label deleted since.
Result<ordered_json> photo_get_label(CatalogState& state, const std::string& photo_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  auto r = (*guard)->conn.query_row(
      "SELECT cl.id, cl.label_text FROM photos p LEFT JOIN custom_labels cl ON p.label_id = "
      "cl.id WHERE p.id = ?",
      {photo_id}, [](const sql::Row& row) -> Result<ordered_json> {
        ZV_TRY(auto id, row.get<std::optional<std::string>>(0));
        // The LEFT JOIN keeps the photo's row when no label matches, so a null id means no label;
        // returning here avoids reading the text, which is null as well.
        if (!id) return ordered_json(nullptr);
        ZV_TRY(std::string text, row.get<std::string>(1));
        ordered_json j = ordered_json::object();
        j["id"] = *id;
        j["labelText"] = text;
        return j;
      });
  // A lookup without a result answers JSON null, just as an unlabelled photo does, and not an
  // error.
  if (!r) return ordered_json(nullptr);
  return std::move(r).value();
}

}  // namespace zv::catalog
