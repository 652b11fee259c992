// Free words shared by the whole catalogue and attached to photos; labels unique without
// regard to the case of ASCII letters.
#include "gallery_detail.h"
#include "gallery_ops.h"
#include "zelvio/catalog/gallery/gallery.h"
#include "zelvio/core/utf8.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {
namespace {

// Create and rename both answer with this text when the database reports a uniqueness conflict;
// the next one serves rename and delete when no row has the given id.
constexpr const char* kHashtagTaken = "Un hashtag avec ce nom existe déjà";
constexpr const char* kHashtagNotFound = "Hashtag introuvable";

// Shared by the list and by create, so both give the interface the same three keys in the same
// order. Rename builds its own object because it never reads the usage count.
ordered_json hashtag_json(const std::string& id, const std::string& label, std::int32_t usage) {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["label"] = label;
  j["usageCount"] = usage;
  return j;
}

// Joins the prefix to a UUID stripped of its hyphens: the usual 36-character form leaves 32
// digits, so an id has 35 characters. In the functions below that take a hashtag_id parameter, the
// parameter hides this function.
std::string hashtag_id() {
  std::string id = "ht_";
  for (char c : uuid_v4())
    if (c != '-') id += c;
  return id;
}

}  // namespace

Result<std::string> normalize_hashtag_label(std::string_view label) {
  std::string_view s =
      trim_unicode_white_space(label, Utf8Reading::lead_only, StrayByte::as_code_point);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Removing the '#'s can expose a space: "# sourire" becomes " sourire" here. Without this second
  // trim the loop below would refuse that label for containing a space.
  s = trim_unicode_white_space(s, Utf8Reading::lead_only, StrayByte::as_code_point);
  // Tested after both trims, so "###" is refused just like a blank label.
  if (s.empty()) return fail("Le hashtag ne peut pas être vide");
  // Advances by the size of each decoded character, not byte by byte, so a multi-byte space is
  // recognised whole. The ends are already trimmed, so what is found here lies inside the label,
  // as in "sourire forcé".
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::lead_only);
    if (is_unicode_white_space(c.code_point))
      return fail("Un hashtag ne peut pas contenir d'espace");
    i += c.size;
  }
  // The view still points into the caller's text, so the result is copied into a string of its
  // own.
  return std::string(s);
}

Result<ordered_json> hashtag_list(CatalogState& state) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  // The most used hashtags come first, and equal counts are ordered by label. The row reader takes
  // columns by position, so its indexes must follow the SELECT list.
  ZV_TRY(auto rows, (*guard)->conn.query_all(
                        "SELECT id, label, usage_count\nFROM hashtags\nORDER BY usage_count "
                        "DESC, label ASC",
                        {}, [](const sql::Row& r) -> Result<ordered_json> {
                          ZV_TRY(std::string id, r.get<std::string>(0));
                          ZV_TRY(std::string label, r.get<std::string>(1));
                          ZV_TRY(std::int32_t usage, r.get<std::int32_t>(2));
                          return hashtag_json(id, label, usage);
                        }));
  return to_array(std::move(rows));
}

Result<ordered_json> hashtag_create(CatalogState& state, const std::string& label) {
  // Done before the lock, so a refused label never touches the catalogue.
  ZV_TRY(std::string normalized, normalize_hashtag_label(label));
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  const std::string id = hashtag_id();
  auto r = (*guard)->conn.execute(
      "INSERT INTO hashtags (id, label, usage_count) VALUES (?1, ?2, 0)", {id, normalized});
  if (!r) {
    // No SELECT looks for the label first: the table's own constraint decides, and SQLite names
    // UNIQUE in its message. Other failures keep the database's text behind a prefix.
    if (r.error().find("UNIQUE") != std::string::npos) return fail(kHashtagTaken);
    return fail("Erreur création hashtag: " + r.error());
  }
  return hashtag_json(id, normalized, 0);
}

// Only the label changes. Photos are linked through the id, so they all show the new label with no
// change to their links.
Result<ordered_json> hashtag_rename(CatalogState& state, const std::string& hashtag_id,
                                    const std::string& label) {
  ZV_TRY(std::string normalized, normalize_hashtag_label(label));
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute("UPDATE hashtags SET label = ?1 WHERE id = ?2",
                                  {normalized, hashtag_id});
  if (!r) {
    if (r.error().find("UNIQUE") != std::string::npos) return fail(kHashtagTaken);
    return fail("Erreur renommage hashtag: " + r.error());
  }
  // SQLite counts the rows matched by an UPDATE even when the value stays the same, so zero means
  // an unknown id, not an unchanged label.
  if (*r == 0) return fail(kHashtagNotFound);
  ordered_json out = ordered_json::object();
  out["id"] = hashtag_id;
  out["label"] = normalized;
  return out;
}

Status hashtag_delete(CatalogState& state, const std::string& hashtag_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // Counts the actual link rows rather than trusting usage_count. The guard stays held from this
  // count to the DELETE.
  auto links = db.query_value<std::int32_t>(
      "SELECT COUNT(*) FROM photo_hashtags WHERE hashtag_id = ?", {hashtag_id});
  if (!links) return fail("Erreur vérification usage: " + links.error());
  if (*links > 0)
    return fail("Ce hashtag est utilisé par " + std::to_string(*links) +
                " photo(s) et ne peut pas être supprimé");
  auto r = db.execute("DELETE FROM hashtags WHERE id = ?", {hashtag_id});
  if (!r) return fail("Erreur suppression hashtag: " + r.error());
  // An unknown id has no links, so it passes the check above and is only reported here.
  if (*r == 0) return fail(kHashtagNotFound);
  return {};
}

Status hashtag_attach(CatalogState& state, const std::string& photo_id,
                      const std::string& hashtag_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  auto added =
      db.execute("INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) VALUES (?1, ?2)",
                 {photo_id, hashtag_id});
  if (!added) return fail("Erreur attachement hashtag: " + added.error());
  // OR IGNORE turns a uniqueness conflict into zero inserted rows. That counts as success, and
  // returning here keeps a repeated attach from raising usage_count twice for one link.
  if (*added == 0) return {};
  auto counted =
      db.execute("UPDATE hashtags SET usage_count = usage_count + 1 WHERE id = ?", {hashtag_id});
  if (!counted) return fail("Erreur incrément usage_count: " + counted.error());
  return {};
}

Status hashtag_detach(CatalogState& state, const std::string& photo_id,
                      const std::string& hashtag_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  auto removed = db.execute("DELETE FROM photo_hashtags WHERE photo_id = ?1 AND hashtag_id = ?2",
                            {photo_id, hashtag_id});
  if (!removed) return fail("Erreur détachement hashtag: " + removed.error());
  // Detaching a link that does not exist succeeds and leaves the count alone.
  if (*removed == 0) return {};
  // MAX keeps the count from going below zero: 3 becomes 2, while 0 stays 0. The hashtag itself
  // remains in the table when its last link goes.
  auto counted = db.execute(
      "UPDATE hashtags SET usage_count = MAX(0, usage_count - 1) WHERE id = ?", {hashtag_id});
  if (!counted) return fail("Erreur décrément usage_count: " + counted.error());
  return {};
}

}  // namespace zv::catalog
