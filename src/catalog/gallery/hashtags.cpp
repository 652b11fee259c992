// Free words shared by the whole catalogue and attached to photos; labels unique without
// regard to the case of ASCII letters.
#include "gallery_detail.h"
#include "gallery_ops.h"
#include "zelvio/catalog/gallery/gallery.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {
namespace {

constexpr const char* kHashtagTaken = "Un hashtag avec ce nom existe déjà";
constexpr const char* kHashtagNotFound = "Hashtag introuvable";

// Decodes one UTF-8 character at `i`; an invalid byte counts as one character of its own.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + std::size_t(len) > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += std::size_t(len);
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(s, next))) break;
    begin = next;
  }
  s.remove_prefix(begin);
  // From the end: find the last non-space character by walking forwards.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_char(s, i))) end = i;
  }
  return s.substr(0, end);
}

ordered_json hashtag_json(const std::string& id, const std::string& label, std::int32_t usage) {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["label"] = label;
  j["usageCount"] = usage;
  return j;
}

std::string hashtag_id() {
  std::string id = "ht_";
  for (char c : uuid_v4())
    if (c != '-') id += c;
  return id;
}

}  // namespace

Result<std::string> normalize_hashtag_label(std::string_view label) {
  std::string_view s = trim_white_space(label);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  s = trim_white_space(s);
  if (s.empty()) return fail("Le hashtag ne peut pas être vide");
  for (std::size_t i = 0; i < s.size();)
    if (is_white_space(next_char(s, i))) return fail("Un hashtag ne peut pas contenir d'espace");
  return std::string(s);
}

Result<ordered_json> hashtag_list(CatalogState& state) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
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
  ZV_TRY(std::string normalized, normalize_hashtag_label(label));
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  const std::string id = hashtag_id();
  auto r = (*guard)->conn.execute(
      "INSERT INTO hashtags (id, label, usage_count) VALUES (?1, ?2, 0)", {id, normalized});
  if (!r) {
    if (r.error().find("UNIQUE") != std::string::npos) return fail(kHashtagTaken);
    return fail("Erreur création hashtag: " + r.error());
  }
  return hashtag_json(id, normalized, 0);
}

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
  if (*r == 0) return fail(kHashtagNotFound);
  ordered_json out = ordered_json::object();
  out["id"] = hashtag_id;
  out["label"] = normalized;
  return out;
}

Status hashtag_delete(CatalogState& state, const std::string& hashtag_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  auto links = db.query_value<std::int32_t>(
      "SELECT COUNT(*) FROM photo_hashtags WHERE hashtag_id = ?", {hashtag_id});
  if (!links) return fail("Erreur vérification usage: " + links.error());
  if (*links > 0)
    return fail("Ce hashtag est utilisé par " + std::to_string(*links) +
                " photo(s) et ne peut pas être supprimé");
  auto r = db.execute("DELETE FROM hashtags WHERE id = ?", {hashtag_id});
  if (!r) return fail("Erreur suppression hashtag: " + r.error());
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
  if (*removed == 0) return {};
  auto counted = db.execute(
      "UPDATE hashtags SET usage_count = MAX(0, usage_count - 1) WHERE id = ?", {hashtag_id});
  if (!counted) return fail("Erreur décrément usage_count: " + counted.error());
  return {};
}

}  // namespace zv::catalog
