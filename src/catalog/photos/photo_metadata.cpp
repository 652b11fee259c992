// Rating, pick status, colour label and notes of one photo, and its metadata for the page.
#include <array>

#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/utf8.h"

namespace zv::catalog {

namespace {

// The order here is also the order in which the error message lists the colours.
constexpr std::array<const char*, 7> kColorLabels = {"none",  "red",  "orange", "yellow",
                                                     "green", "blue", "purple"};

// Strips characters of the Unicode White_Space property from both ends; the input is the
// page's JSON text, hence UTF-8.
std::string trim_white_space(const std::string& s) {
  // A byte that is not well formed ends the trimming; the end is walked backwards.
  const auto space_at = [&](std::size_t i) -> std::size_t {
    // Gives the byte length of the white space character at i, or 0 when there is none, which both
    // loops take as the signal to stop.
    const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::lead_only);
    return c.well_formed && is_unicode_white_space(c.code_point) ? c.size : 0;
  };
  std::size_t start = 0, end = s.size();
  while (start < end) {
    const std::size_t len = space_at(start);
    if (len == 0) break;
    start += len;
  }
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character. A no-break
    // space is C2 A0: A0 is a continuation byte, so lead moves to C2.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t len = space_at(lead);
    // The character must end exactly at end. For a space followed by a stray A0, lead lands on the
    // space, but its length of 1 does not reach end, so the trimming stops.
    if (len == 0 || lead + len != end) break;
    end = lead;
  }
  // For a text of white space only, the first loop has moved start up to end and the result is
  // empty.
  return s.substr(start, end - start);
}

// Binds the value first and the photo id second, so each statement passed in must have its two
// placeholders in that order. The prefix goes in front of the database's own error text.
Status update(CatalogState& state, const char* sql, const sql::Value& value,
              const std::string& photo_id, const char* prefix) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute(sql, {value, photo_id});
  if (!r) return fail(prefix + r.error());
  return {};
}

}  // namespace

Status photo_set_rating(CatalogState& state, const std::string& photo_id, std::int32_t rating) {
  // Out-of-range ratings are brought to the nearest limit, not refused: -3 is stored as 0 and 9 as
  // 5.
  const std::int32_t clamped = rating < 0 ? 0 : rating > 5 ? 5 : rating;
  return update(state, "UPDATE photos SET rating = ?, sync_status = 'pending' WHERE id = ?",
                clamped, photo_id, "Erreur mise à jour: ");
}

Status photo_set_pick_status(CatalogState& state, const std::string& photo_id,
                             const std::string& status) {
  return update(state, "UPDATE photos SET pick_status = ?, sync_status = 'pending' WHERE id = ?",
                status, photo_id, "Erreur mise à jour: ");
}

Status photo_set_color_label(CatalogState& state, const std::string& photo_id,
                             const std::string& color_label) {
  bool known = false;
  std::string list;
  // The loop does not stop at a match, because it also builds the list for the message. The
  // comparison is exact, so "Red" is refused.
  for (const char* c : kColorLabels) {
    known = known || color_label == c;
    list += std::string(list.empty() ? "" : ", ") + "\"" + c + "\"";
  }
  // Refused before update is called, so an unknown colour does not take the catalogue lock.
  if (!known)
    return fail("Couleur invalide: " + color_label + ". Couleurs valides: [" + list + "]");
  return update(state, "UPDATE photos SET color_label = ?, sync_status = 'pending' WHERE id = ?",
                color_label, photo_id, "Erreur mise à jour: ");
}

Status photo_set_notes(CatalogState& state, const std::string& photo_id, const std::string& notes) {
  std::string trimmed = trim_white_space(notes);
  // Notes that are empty after trimming are bound as a default Value instead of an empty text. The
  // text is moved only in the branch taken after the empty test.
  const sql::Value value = trimmed.empty() ? sql::Value() : sql::Value(std::move(trimmed));
  return update(state, "UPDATE photos SET notes = ?, sync_status = 'pending' WHERE id = ?", value,
                photo_id, "Erreur mise à jour note: ");
}

Result<json> photo_get_metadata(CatalogState& state, const std::string& photo_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  auto notes = db.query_value<std::optional<std::string>>("SELECT notes FROM photos WHERE id = ?",
                                                          {photo_id});
  // This query also shows whether the photo exists, since the hashtag query would just give no
  // rows for an unknown id. A photo without notes passes, and its null becomes an empty text in
  // the answer.
  if (!notes) return fail("Photo non trouvée: " + notes.error());
  ZV_TRY(auto hashtags,
         db.query_all("SELECT h.id, h.label, h.usage_count FROM hashtags h "
                      "INNER JOIN photo_hashtags ph ON ph.hashtag_id = h.id "
                      "WHERE ph.photo_id = ? ORDER BY h.usage_count DESC, h.label ASC",
                      {photo_id}, [](const sql::Row& r) -> Result<json> {
                        ZV_TRY(auto id, r.get<std::string>(0));
                        ZV_TRY(auto label, r.get<std::string>(1));
                        ZV_TRY(auto usage, r.get<std::int32_t>(2));
                        return json{{"id", id}, {"label", label}, {"usageCount", usage}};
                      }));
  // Started as an array so that a photo without hashtags answers [] and not null.
  json list = json::array();
  for (auto& h : hashtags) list.push_back(std::move(h));
  return json{{"hashtags", std::move(list)}, {"notes", notes->value_or("")}};
}

}  // namespace zv::catalog
