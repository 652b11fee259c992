// The tag catalogue as the interface reads it, one category at a time, and the links between
// photos and tags.
#include "gallery_detail.h"
#include "gallery_ops.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {
namespace {

// The reason a link would break the table's checks, or none.
std::optional<std::string> link_refusal(const std::string& source,
                                        const std::optional<std::int32_t>& confidence) {
  // The comparison is exact, so "Manual" and an empty string are refused too.
  if (source != "manual" && source != "ai" && source != "import")
    return "source inconnue « " + source + " » (manual, ai ou import)";
  // Both bounds are allowed: 0 and 100 pass, 101 is refused. A missing confidence is accepted.
  if (confidence && (*confidence < 0 || *confidence > 100))
    return "confiance hors de 0 à 100 : " + std::to_string(*confidence);
  return std::nullopt;
}

}  // namespace

// The category is matched exactly, and the tags come in display order. One that matches no tag is
// not an error: the query simply finds no rows.
Result<ordered_json> tag_list_by_category(CatalogState& state, const std::string& category) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  ZV_TRY(auto rows,
         (*guard)->conn.query_all(
             "SELECT id, parent_id, category, code, label_fr, label_en, color, icon, is_system, "
             "is_ai_detectable, display_order FROM tags WHERE category = ? ORDER BY "
             "display_order",
             {category}, [](const sql::Row& r) -> Result<ordered_json> {
               using OptText = std::optional<std::string>;
               // Indexes 0 to 10 follow the SELECT list above, so a column added in the middle
               // shifts all those after it.
               ZV_TRY(std::string id, r.get<std::string>(0));
               // Parent, English label, colour and icon are read as optional because they may be
               // NULL; the other columns must hold a value.
               ZV_TRY(OptText parent_id, r.get<OptText>(1));
               // This is the row's own value, not the function's parameter, which the lambda does
               // not capture.
               ZV_TRY(std::string category, r.get<std::string>(2));
               ZV_TRY(std::string code, r.get<std::string>(3));
               ZV_TRY(std::string label_fr, r.get<std::string>(4));
               ZV_TRY(OptText label_en, r.get<OptText>(5));
               ZV_TRY(OptText color, r.get<OptText>(6));
               ZV_TRY(OptText icon, r.get<OptText>(7));
               ZV_TRY(bool is_system, r.get<bool>(8));
               ZV_TRY(bool is_ai, r.get<bool>(9));
               ZV_TRY(std::int32_t display_order, r.get<std::int32_t>(10));
               // Keys in ascending byte order.
               ordered_json j = ordered_json::object();
               // ordered_json keeps insertion order, so the order of these assignments is the
               // order of the output. A new key must be placed by its name, not by its column.
               j["category"] = category;
               j["code"] = code;
               j["color"] = opt_json(color);
               j["display_order"] = display_order;
               j["icon"] = opt_json(icon);
               j["id"] = id;
               j["is_ai_detectable"] = is_ai;
               j["is_system"] = is_system;
               j["label_en"] = opt_json(label_en);
               j["label_fr"] = label_fr;
               j["parent_id"] = opt_json(parent_id);
               return j;
             }));
  return to_array(std::move(rows));
}

// Returns the id of the link between photo and tag, whether it was just created or already there,
// so repeating a call gives the same id and adds no second row.
Result<std::string> photo_add_tag(CatalogState& state, const std::string& photo_id,
                                  const std::string& tag_id,
                                  const std::optional<std::string>& source,
                                  const std::optional<std::int32_t>& confidence) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // Only an absent source becomes "manual". An empty string is a value, so it is kept and then
  // refused by link_refusal.
  const std::string origin = source.value_or("manual");
  // Checked before the lookup, so a bad source or confidence is refused even when the link already
  // exists.
  if (auto refusal = link_refusal(origin, confidence)) return fail("Erreur ajout tag: " + *refusal);
  auto existing = db.query_optional("SELECT id FROM photo_tags WHERE photo_id = ? AND tag_id = ?",
                                    {photo_id, tag_id},
                                    [](const sql::Row& r) { return r.get<std::string>(0); });
  if (!existing) return fail("Erreur ajout tag: " + existing.error());
  // The first star opens the Result, the second the optional row. An existing link is left as it
  // is: if it was stored as "ai" with 80, a later call with "manual" gets its id back and the row
  // still says "ai" with 80.
  if (*existing) return **existing;
  const std::string id = uuid_v4();
  // created_by is always 'user' here, whatever the source; only the source column tells a manual
  // link from an "ai" or "import" one.
  auto r = db.execute(
      "INSERT INTO photo_tags (id, photo_id, tag_id, source, confidence, created_by) VALUES "
      "(?1, ?2, ?3, ?4, ?5, 'user')",
      {id, photo_id, tag_id, origin, sql::Value(confidence)});
  if (!r) return fail("Erreur ajout tag: " + r.error());
  return id;
}

// The number of deleted rows is not looked at, so removing a tag the photo does not have succeeds.
Status photo_remove_tag(CatalogState& state, const std::string& photo_id,
                        const std::string& tag_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute("DELETE FROM photo_tags WHERE photo_id = ? AND tag_id = ?",
                                  {photo_id, tag_id});
  if (!r) return fail("Erreur suppression tag: " + r.error());
  return {};
}

// Joins each link to its tag, so one object mixes the tag's names with the link's source and
// confidence. Tags are grouped by category, then follow display order within it.
Result<ordered_json> photo_get_tags(CatalogState& state, const std::string& photo_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  ZV_TRY(auto rows,
         (*guard)->conn.query_all(
             "SELECT t.id, t.category, t.code, t.label_fr, pt.source, pt.confidence FROM "
             "photo_tags pt JOIN tags t ON pt.tag_id = t.id WHERE pt.photo_id = ? ORDER BY "
             "t.category, t.display_order",
             {photo_id}, [](const sql::Row& r) -> Result<ordered_json> {
               // This is the tag's id, the one photo_remove_tag expects, not the link id returned
               // by photo_add_tag.
               ZV_TRY(std::string id, r.get<std::string>(0));
               ZV_TRY(std::string category, r.get<std::string>(1));
               ZV_TRY(std::string code, r.get<std::string>(2));
               ZV_TRY(std::string label_fr, r.get<std::string>(3));
               ZV_TRY(std::string source, r.get<std::string>(4));
               // Optional because a link may be stored without a confidence.
               ZV_TRY(auto confidence, r.get<std::optional<std::int32_t>>(5));
               // Keys in ascending byte order.
               ordered_json j = ordered_json::object();
               j["category"] = category;
               j["code"] = code;
               j["confidence"] = opt_json(confidence);
               j["id"] = id;
               j["label_fr"] = label_fr;
               j["source"] = source;
               return j;
             }));
  return to_array(std::move(rows));
}

// A shorter view of the same links, without ids or confidence. It sorts by display_order alone, so
// categories can interleave: a tag of order 1 comes before one of order 2 whatever their
// categories.
Result<ordered_json> gallery_photo_get_tags(CatalogState& state, const std::string& photo_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  ZV_TRY(auto rows,
         (*guard)->conn.query_all(
             "SELECT t.code, t.label_fr, t.category, pt.source FROM photo_tags pt INNER JOIN "
             "tags t ON pt.tag_id = t.id WHERE pt.photo_id = ? ORDER BY t.display_order",
             {photo_id}, [](const sql::Row& r) -> Result<ordered_json> {
               ZV_TRY(std::string code, r.get<std::string>(0));
               ZV_TRY(std::string label_fr, r.get<std::string>(1));
               ZV_TRY(std::string category, r.get<std::string>(2));
               ZV_TRY(std::string source, r.get<std::string>(3));
               // The keys differ from those of photo_get_tags: "labelFr" here, "label_fr" there.
               // The two results are not interchangeable for a reader.
               ordered_json j = ordered_json::object();
               j["code"] = code;
               j["labelFr"] = label_fr;
               j["category"] = category;
               j["source"] = source;
               return j;
             }));
  return to_array(std::move(rows));
}

}  // namespace zv::catalog
