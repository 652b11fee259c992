// How many photos stand behind each filter value of the gallery, over the live photos of all
// patients or of one.
#include "gallery_detail.h"
#include "gallery_ops.h"

namespace zv::catalog {
namespace {

struct Group {
  const char* field;
  const char* columns;    // nullptr: a pass of its own over the photos
  const char* join;       // "" for none
  const char* condition;  // "" for none
  const char* key;
  bool integer_key;
};

// The photos are read once, grouped by every column a figure depends on, into a temporary
// table; each figure is then a small grouping of those groups. The keys keep the names of the
// expressions over the photos, so that a value of a wrong type is reported as it was.
constexpr const char* kGroupsTable = "temp.gallery_filter_groups";

const Group kGroups[] = {
    {"byPickStatus",
     "COALESCE(pick_status, 'pending') AS \"COALESCE(p.pick_status, 'pending')\", "
     "SUM(n)",
     "", "", "COALESCE(pick_status, 'pending')", false},
    {"byColorLabel",
     "COALESCE(color_label, 'none') AS \"COALESCE(p.color_label, 'none')\", "
     "SUM(n)",
     "", "", "COALESCE(color_label, 'none')", false},
    {"byRating", "COALESCE(rating, 0) AS \"COALESCE(p.rating, 0)\", SUM(n)", "", "",
     "COALESCE(rating, 0)", true},
    {"byLabel", "cl.label_text, SUM(g.n)", "LEFT JOIN custom_labels cl ON g.label_id = cl.id",
     "g.label_id IS NOT NULL", "cl.label_text", false},
    {"byHashtag", nullptr, nullptr, nullptr, nullptr, false},  // hashtag_statement
    {"bySpecialty", "specialty_id, SUM(ids)", "", "specialty_id IS NOT NULL", "specialty_id",
     false},
    // A photo counts once for a class its session names twice.
    {"byClass", "value, SUM(ids)", "", "", "value", false},
};

// A photo of each group counts once per class value of its session.
constexpr const char* kClassPairs =
    "(SELECT DISTINCT g.rowid, jc.value AS value, g.ids AS ids FROM gallery_filter_groups g "
    "JOIN json_each((CASE WHEN json_valid(g.class_ids) THEN g.class_ids ELSE '[]' END)) jc "
    "WHERE g.class_ids IS NOT NULL)";

constexpr const char* kFrom =
    "FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat ON "
    "s.patient_id = pat.id";

std::string statement(const Group& g) {
  std::string sql = std::string("SELECT ") + g.columns + " FROM " +
                    (g.field == std::string_view("byClass") ? kClassPairs : kGroupsTable) + " g";
  if (*g.join) sql += std::string(" ") + g.join;
  if (*g.condition) sql += std::string(" WHERE ") + g.condition;
  sql += std::string(" GROUP BY ") + g.key;
  return sql;
}

// The hashtags need a row per photo and hashtag: a pass of their own over the tagged photos.
std::string hashtag_statement(const std::string& where) {
  return std::string("SELECT ph.hashtag_id, COUNT(DISTINCT p.id) ") + kFrom +
         " INNER JOIN photo_hashtags ph ON ph.photo_id = p.id WHERE " + where +
         " GROUP BY ph.hashtag_id";
}

Result<ordered_json> read_group(sql::Db& db, const std::string& sql, bool integer_key,
                                const sql::Params& params) {
  ZV_TRY(sql::Stmt st, db.prepare(sql));
  ZV_TRY_VOID(st.bind_all(params));
  ordered_json out = ordered_json::object();
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    const sql::Row r = st.row();
    std::string key;
    if (integer_key) {
      ZV_TRY(std::int32_t k, r.get<std::int32_t>(0));
      key = std::to_string(k);
    } else {
      ZV_TRY(key, r.get<std::string>(0));
    }
    ZV_TRY(std::int32_t n, r.get<std::int32_t>(1));
    out[key] = n;
  }
  return out;
}

// Over all patients, the groups are the sums of the counts the catalogue keeps (see
// ensure_gallery_counts), and so are the hashtags'.
constexpr const char* kKeptGroups =
    "CREATE TEMP TABLE gallery_filter_groups AS SELECT pick_status, color_label, rating, "
    "label_id, specialty_id, class_ids, SUM(n) AS n, SUM(CASE WHEN has_id THEN n ELSE 0 END) "
    "AS ids FROM gallery_stat_counts{demo} GROUP BY 1, 2, 3, 4, 5, 6 HAVING SUM(n) <> 0";
constexpr const char* kKeptHashtags =
    "SELECT hashtag_id, SUM(n) FROM gallery_hashtag_counts{demo} GROUP BY hashtag_id "
    "HAVING SUM(n) <> 0";

std::string kept(std::string text, bool exclude_demo) {
  const auto at = text.find("{demo}");
  text.replace(at, 6, exclude_demo ? " WHERE COALESCE(is_demo, 0) = 0" : "");
  return text;
}

Status fill_groups(sql::Db& db, const std::string& where, const sql::Params& params,
                   std::optional<bool> kept_without_demo) {
  ZV_TRY_VOID(db.exec("DROP TABLE IF EXISTS temp.gallery_filter_groups"));
  if (kept_without_demo) return db.exec(kept(kKeptGroups, *kept_without_demo));
  ZV_TRY(sql::Stmt st,
         db.prepare(std::string("CREATE TEMP TABLE gallery_filter_groups AS SELECT p.pick_status "
                                "AS pick_status, p.color_label AS color_label, p.rating AS "
                                "rating, p.label_id AS label_id, s.specialty_id AS specialty_id, "
                                "s.class_ids AS class_ids, COUNT(*) AS n, COUNT(p.id) AS ids ") +
                    kFrom + " WHERE " + where + " GROUP BY 1, 2, 3, 4, 5, 6"));
  ZV_TRY_VOID(st.bind_all(params));
  ZV_TRY(bool has_row, st.step());
  (void)has_row;
  return {};
}

}  // namespace

Result<ordered_json> gallery_get_filter_stats(CatalogState& state,
                                              const std::optional<std::string>& patient_id,
                                              bool exclude_demo) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  std::string where =
      "p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS NULL AND "
      "COALESCE(s.title, '') NOT IN ('Planches patient', 'Planches exportées')";
  sql::Params params;
  if (patient_id) {
    where += " AND s.patient_id = ?";
    params.emplace_back(*patient_id);
  }
  if (exclude_demo) where += " AND COALESCE(pat.is_demo, 0) = 0";

  // One patient's photos are few: they are counted where they are.
  std::optional<bool> kept_without_demo;
  if (!patient_id) {
    fold_grown_gallery_counts(db);
    if (auto counts = gallery_counts_kept(db); counts && *counts) kept_without_demo = exclude_demo;
  }
  if (auto filled = fill_groups(db, where, params, kept_without_demo); !filled)
    return fail("Erreur count photos: " + filled.error());
  // The temporary table goes with the answer, whatever it is.
  struct Drop {
    sql::Db& db;
    ~Drop() { (void)db.exec("DROP TABLE IF EXISTS temp.gallery_filter_groups"); }
  } drop{db};
  auto total =
      db.query_value<std::int32_t>(std::string("SELECT COALESCE(SUM(n), 0) FROM ") + kGroupsTable);
  if (!total) return fail("Erreur count photos: " + total.error());
  ordered_json out = ordered_json::object();
  out["totalPhotos"] = *total;
  for (const Group& g : kGroups) {
    const bool hashtags = g.columns == nullptr;
    const std::string sql = !hashtags           ? statement(g)
                            : kept_without_demo ? kept(kKeptHashtags, *kept_without_demo)
                                                : hashtag_statement(where);
    ZV_TRY(ordered_json group, read_group(db, sql, g.integer_key,
                                          hashtags && !kept_without_demo ? params : sql::Params{}));
    out[g.field] = std::move(group);
  }
  return out;
}

}  // namespace zv::catalog
