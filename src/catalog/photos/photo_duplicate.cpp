// A second photo of the same session from an existing one: the original file is shared, the
// proxy and thumbnail are copied, metadata, history, hashtags and tags come along.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "edit_history_detail.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/photos/photo_record.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {

namespace {

namespace chr = std::chrono;

// Stored paths may use either separator, whatever the platform.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // pos moves only on success, so a failed read leaves the caller's position where it was.
  if (pos + n > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  // from_chars stops at the first character that does not fit, so "1a" read as two digits ends
  // early and is refused.
  if (ec != std::errc() || p != s.data() + pos + n) return false;
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

struct Stamp {
  chr::sys_seconds local;  // the wall-clock fields, as if they were UTC
  char separator = ' ';
  std::size_t end = 0;  // where parsing stopped
};

// "YYYY-MM-DD", a separator among `separators`, "HH:MM:SS" and an optional fraction.
std::optional<Stamp> parse_date_time(std::string_view s, std::string_view separators) {
  std::size_t pos = 0;
  int y, mo, d, h, mi, se;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d))
    return std::nullopt;
  // The bounds test comes first because a bare date such as "2024-05-01" ends exactly here.
  if (pos >= s.size() || separators.find(s[pos]) == std::string_view::npos) return std::nullopt;
  const char sep = s[pos++];
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, se))
    return std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t k = pos + 1;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    // A dot must be followed by at least one digit. The fraction is skipped, not kept, so
    // "10:00:00.250" is read as 10:00:00.
    if (k == pos + 1) return std::nullopt;
    pos = k;
  }
  const chr::year_month_day ymd{chr::year(y), chr::month(unsigned(mo)), chr::day(unsigned(d))};
  // ok() knows month lengths and leap years, so 2024-02-30 is refused while 2024-02-29 passes. A
  // leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  Stamp st;
  st.local = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(se);
  st.separator = sep;
  st.end = pos;
  return st;
}

std::string format_stamp(chr::sys_seconds t, char separator) {
  // floor rounds towards the past, which keeps the time of day positive before 1970: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  const auto days = chr::floor<chr::days>(t);
  const chr::year_month_day ymd(days);
  const chr::hh_mm_ss<chr::seconds> hms(t - days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), separator, int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

// The file name part after the last separator.
std::string_view last_component(std::string_view s) {
  const auto k = s.find_last_of("/\\");
  return k == std::string_view::npos ? s : s.substr(k + 1);
}

// The extension without its dot: "p/a.tar.gz" gives "gz". Names without a dot, or with only a
// leading one such as ".hidden", give "jpg".
std::string copy_extension(std::string_view stored) {
  const std::string_view name = last_component(stored);
  const auto dot = name.rfind('.');
  // In ".." the last dot is at position 1, so the test for a leading dot would miss it.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "jpg";
  return std::string(name.substr(dot + 1));
}

std::string parent_text(std::string_view stored) {
  std::size_t end = stored.size();
  while (end > 0 && is_sep(stored[end - 1])) --end;  // a trailing separator names no file
  const auto k = stored.substr(0, end).find_last_of("/\\");
  if (k == std::string_view::npos) return "";
  // A separator at position 0 is the root itself and is kept: "/a.jpg" gives "/", while
  // "p/s1/a.jpg" gives "p/s1".
  std::string parent(stored.substr(0, k == 0 ? 1 : k));
  // The result is stored again, so it is written with forward slashes throughout: "p\s1\a.jpg"
  // gives "p/s1".
  for (char& c : parent)
    if (c == '\\') c = '/';
  return parent;
}

// Cleanup after a failure that already has its own message, hence the dropped error code. An empty
// optional means that no copy was made.
void remove_quietly(const fs::path& root, const std::optional<std::string>& stored) {
  if (!stored) return;
  std::error_code ec;
  fs::remove(resolve_catalog_path(root, *stored), ec);
}

// The two lists match by position, so a column must be added to both at the same place. ?4 is the
// source's id, used for duplicate_of as well as for the lookup. raw_path is copied as it stands,
// which is how both rows share one original. The pick status starts again at 'pending', and
// parent_id and the cached thumbnail are cleared.
constexpr const char* kInsertCopy =
    "INSERT INTO photos (id, session_id, raw_path, raw_content_hash, proxy_path, thumb_path, "
    "sha256_proxy, original_filename, mime_type, byte_size, width, height, original_width, "
    "original_height, orientation, captured_at_exif, exif_json, rating, color_label, label_id, "
    "notes, cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, cumulative_crop_height, "
    "cumulative_crop_rotation, proxy_generation, baked_transforms, baked_fine_rotation, "
    "geometry_model, current_sequence, last_edited_at, is_reference, is_duplicate, duplicate_of, "
    "parent_id, cached_thumbnail_path, pick_status, sync_status, created_at, updated_at) "
    "SELECT ?1, session_id, raw_path, raw_content_hash, ?2, ?3, sha256_proxy, original_filename, "
    "mime_type, byte_size, width, height, original_width, original_height, COALESCE(orientation, "
    "1), ?5, exif_json, COALESCE(rating, 0), color_label, label_id, notes, cumulative_crop_x, "
    "cumulative_crop_y, "
    "cumulative_crop_width, cumulative_crop_height, cumulative_crop_rotation, proxy_generation, "
    "baked_transforms, baked_fine_rotation, geometry_model, current_sequence, last_edited_at, "
    "is_reference, 1, ?4, NULL, NULL, 'pending', 'pending', datetime('now'), datetime('now') "
    "FROM photos WHERE id = ?4";

// Sequence numbers are kept as they are, in step with the current_sequence that kInsertCopy
// carries over.
constexpr const char* kCopyHistory =
    "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
    "parameter_value, sequence, edit_type, edit_category) SELECT ?1, timestamp, parameter_path, "
    "parameter_value, sequence, edit_type, edit_category FROM photo_adjustments_history "
    "WHERE photo_id = ?2";

constexpr const char* kCopyHashtags =
    "INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) SELECT ?1, hashtag_id "
    "FROM photo_hashtags WHERE photo_id = ?2";

// Tag rows have an id of their own, so each copy gets a fresh one: 16 random bytes as 32
// lower-case hex digits.
constexpr const char* kCopyTags =
    "INSERT OR IGNORE INTO photo_tags (id, photo_id, tag_id, source, confidence, created_by) "
    "SELECT lower(hex(randomblob(16))), ?1, tag_id, source, confidence, created_by "
    "FROM photo_tags WHERE photo_id = ?2";

}  // namespace

// Returns the time one second later, which places the copy after its source in lists sorted by
// capture time. "2024-05-01T23:59:59+02:00" gives "2024-05-02T00:00:00+02:00", with the carry done
// on the wall-clock fields. A text in neither accepted form comes back unchanged.
std::string duplicate_capture_time(const std::string& source) {
  // Requiring text after the time guarantees that rest is not empty, so rest[0] below can be read.
  if (auto st = parse_date_time(source, "Tt "); st && st->end < source.size()) {
    // An RFC 3339 text with its offset: the same offset comes back, "Z" kept only as written.
    const std::string_view rest = std::string_view(source).substr(st->end);
    const auto next = st->local + chr::seconds(1);
    // With an offset the separator becomes 'T' whatever the source had: "2024-05-01 10:00:00Z"
    // gives "2024-05-01T10:00:01Z".
    if (rest == "Z") return format_stamp(next, 'T') + "Z";
    if (rest == "z") return format_stamp(next, 'T') + "+00:00";
    std::size_t pos = 1;
    int oh, om;
    // The offset must be a sign, two digits, a colon and two digits, with nothing after them.
    // Anything else, such as " UTC", falls through to the unchanged return.
    if ((rest[0] == '+' || rest[0] == '-') && digits(rest, pos, 2, oh) && expect(rest, pos, ':') &&
        digits(rest, pos, 2, om) && pos == rest.size() && oh < 24 && om < 60)
      return format_stamp(next, 'T') + std::string(rest);
  }
  // A plain time without offset keeps its own separator, a space or 'T'.
  if (auto st = parse_date_time(source, " T"); st && st->end == source.size())
    return format_stamp(st->local + chr::seconds(1), st->separator);
  return source;
}

// Returns the stored form of the new path, ready for the row, not the resolved one. For id N,
// "p/s1/a.jpg" becomes "p/s1/N.jpg".
Result<std::string> copy_duplicate_file(const fs::path& root, const std::string& new_id,
                                        const std::string& stored_source) {
  const std::string folder = parent_text(stored_source);
  const std::string stored_copy =
      (folder.empty() ? "" : folder + "/") + new_id + "." + copy_extension(stored_source);
  auto refused = [&](const std::string& why) {
    return fail("Erreur copie fichier (" + stored_source + " -> " + stored_copy + "): " + why);
  };
  // The copy is written beside its source: a row must not make us write outside the catalogue.
  auto from = resolve_inside_root(root, stored_source);
  if (!from) return refused(from.error());
  auto to = resolve_inside_root(root, stored_copy);
  if (!to) return refused(to.error());
  if (auto placed = place_copy_durably(*from, *to); !placed) return refused(placed.error());
  return stored_copy;
}

// Files are copied first, then the rows are written in one transaction, so a committed row never
// names a copy that was not made. The new row is read back before the commit, and the thumbnail
// request waits until the lock is free.
Result<json> photo_duplicate(const host::App& app, CatalogState& state,
                             const std::string& photo_id) {
  json record;
  std::string new_id;
  {
    ZV_TRY(auto guard, lock_open_catalog(state));
    sql::Db& db = (*guard)->conn;
    const fs::path root = (*guard)->config.root_path;

    struct Files {
      std::optional<std::string> proxy, thumb;
    };
    auto files = db.query_row("SELECT proxy_path, thumb_path FROM photos WHERE id = ?", {photo_id},
                              [](const sql::Row& r) -> Result<Files> {
                                ZV_TRY(auto proxy, r.get<std::optional<std::string>>(0));
                                ZV_TRY(auto thumb, r.get<std::optional<std::string>>(1));
                                return Files{proxy, thumb};
                              });
    if (!files) return fail("Photo source introuvable: " + files.error());
    new_id = uuid_v4();
    auto date = db.query_value<std::optional<std::string>>(
        "SELECT COALESCE(captured_at_exif, created_at) FROM photos WHERE id = ?", {photo_id});
    // Two levels are tested here: date itself fails when the query does, while an inner nullopt
    // means that both time columns are null and the copy then gets no capture time.
    if (!date) return fail("Photo source introuvable: " + date.error());
    const std::optional<std::string> captured =
        *date ? std::optional(duplicate_capture_time(**date)) : std::nullopt;

    std::optional<std::string> proxy, thumb;
    if (files->proxy && !files->proxy->empty()) {
      // A plain return is enough here, since no thumbnail and no row exist yet. From the
      // transaction on, failures go through refused, which removes the copied files.
      ZV_TRY(proxy, copy_duplicate_file(root, new_id, *files->proxy));
    }
    if (files->thumb && !files->thumb->empty()) {
      // The queue makes a new thumbnail anyway; a missing one does not stop the copy.
      if (auto t = copy_duplicate_file(root, new_id, *files->thumb)) thumb = *t;
    }
    // The copy is written whole or not at all: a failure is never answered after a write.
    auto refused = [&](const std::string& why) -> Result<json> {
      remove_quietly(root, proxy);
      remove_quietly(root, thumb);
      return fail(why);
    };
    auto tx = db.transaction();
    if (!tx) return refused("Erreur insertion doublon: " + tx.error());
    // The values bind in the order ?1 to ?5, so the capture time comes last although its column
    // stands in the middle.
    if (auto r = db.execute(kInsertCopy, {new_id, proxy, thumb, photo_id, captured}); !r)
      return refused("Erreur insertion doublon: " + r.error());
    if (auto r = db.execute(kCopyHistory, {new_id, photo_id}); !r)
      return refused("Erreur copie historique: " + r.error());
    if (auto r = db.execute(kCopyHashtags, {new_id, photo_id}); !r)
      return refused("Erreur copie des mots-clés: " + r.error());
    if (auto r = db.execute(kCopyTags, {new_id, photo_id}); !r)
      return refused("Erreur copie des étiquettes: " + r.error());
    const PhotoMappingContext ctx{root, app, 0};
    // Read inside the transaction, so a row that cannot be mapped still stops the commit.
    auto read = read_duplicated_photo(db, ctx, new_id);
    if (!read) return refused("Erreur relecture doublon: " + read.error());
    if (auto r = tx->commit(); !r) return refused("Erreur insertion doublon: " + r.error());
    record = std::move(*read);
    ZV_INFO(kPhotosLog,
            "[photo_duplicate] {} -> {} (RAW partagé, proxy/thumb copiés, historique copié)",
            photo_id, new_id);
  }
  // The block above has committed the row and released the lock, so whoever handles the request
  // can find the photo and take the lock.
  history::request_thumbnail_regen(app, new_id);
  return record;
}

}  // namespace zv::catalog
