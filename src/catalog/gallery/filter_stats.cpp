// How many photos stand behind each filter value of the gallery, over the live photos of all
// patients or of one.
#include "gallery_detail.h"
#include "gallery_ops.h"

namespace zv::catalog {
namespace {

struct Group {
  const char* field;
  const char* columns;
  const char* join;       // "" for none
  const char* condition;  // "" for none
  const char* key;
  bool integer_key;
};

const Group kGroups[] = {
    {"byPickStatus", "COALESCE(p.pick_status, 'pending'), COUNT(*)", "", "",
     "COALESCE(p.pick_status, 'pending')", false},
    {"byColorLabel", "COALESCE(p.color_label, 'none'), COUNT(*)", "", "",
     "COALESCE(p.color_label, 'none')", false},
    {"byRating", "COALESCE(p.rating, 0), COUNT(*)", "", "", "COALESCE(p.rating, 0)", true},
    {"byLabel", "cl.label_text, COUNT(*)", "LEFT JOIN custom_labels cl ON p.label_id = cl.id",
     "p.label_id IS NOT NULL", "cl.label_text", false},
    {"byHashtag", "ph.hashtag_id, COUNT(DISTINCT p.id)",
     "INNER JOIN photo_hashtags ph ON ph.photo_id = p.id", "", "ph.hashtag_id", false},
    {"bySpecialty", "s.specialty_id, COUNT(DISTINCT p.id)", "", "s.specialty_id IS NOT NULL",
     "s.specialty_id", false},
    {"byClass", "jc.value, COUNT(DISTINCT p.id)",
     "JOIN json_each((CASE WHEN json_valid(s.class_ids) THEN s.class_ids ELSE '[]' END)) jc",
     "s.class_ids IS NOT NULL", "jc.value", false},
};

constexpr const char* kFrom =
    "FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat ON "
    "s.patient_id = pat.id";

std::string statement(const char* columns, const char* join, const std::string& where,
                      const char* condition, const char* key) {
  std::string sql = std::string("SELECT ") + columns + " " + kFrom;
  if (*join) sql += std::string(" ") + join;
  sql += " WHERE " + where;
  if (*condition) sql += std::string(" AND ") + condition;
  if (*key) sql += std::string(" GROUP BY ") + key;
  return sql;
}

Result<ordered_json> read_group(sql::Db& db, const Group& g, const std::string& where,
                                const sql::Params& params) {
  ZV_TRY(sql::Stmt st, db.prepare(statement(g.columns, g.join, where, g.condition, g.key)));
  ZV_TRY_VOID(st.bind_all(params));
  ordered_json out = ordered_json::object();
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    const sql::Row r = st.row();
    std::string key;
    if (g.integer_key) {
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

  auto total = [&]() -> Result<std::int32_t> {
    ZV_TRY(sql::Stmt st, db.prepare(statement("COUNT(*)", "", where, "", "")));
    ZV_TRY_VOID(st.bind_all(params));
    ZV_TRY(bool has_row, st.step());
    if (!has_row) return fail(sql::kNoRows);
    return st.row().get<std::int32_t>(0);
  }();
  if (!total) return fail("Erreur count photos: " + total.error());
  ordered_json out = ordered_json::object();
  out["totalPhotos"] = *total;
  for (const Group& g : kGroups) {
    ZV_TRY(ordered_json group, read_group(db, g, where, params));
    out[g.field] = std::move(group);
  }
  return out;
}

}  // namespace zv::catalog
