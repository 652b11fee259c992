// Tables the catalogue keeps beside its rows by triggers in the file, so that every program that
// writes the rows (an older one included) keeps them: the trigram indexes of the gallery's text
// search (file names, patients' names) and the counts behind its filter statistics. Made at
// opening when missing, under no schema version.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kept_upkeep.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/kept_rows.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

// Every file name a photo row has held, under its photo id, in a trigram index: a superset of
// the photos whose name holds a given text, which the search checks again on the photos. It is
// only ever added to, so that it needs neither the photos' rowids (a VACUUM may renumber them)
// nor the old values of a row; stale entries cost a look-up, never a wrong answer. The patients'
// names likewise, under their patient id.
struct TrigramIndex {
  const char* name;  // its triggers are trg_<name>_insert and trg_<name>_update
  const char* table;
  const char* columns;   // of the index
  const char* selected;  // from the rows, for its columns
  const char* indexed;   // which rows it holds; empty for all
  const char* triggers;
  const char* rows;     // the table of the rows it indexes
  const char* watched;  // the columns its update trigger watches
  // Its segments are merged after rows were deleted for good, so that the deleted rows' terms
  // leave its pages: the patients' names. The file names' index, some hundred times larger
  // (15 s a merge for a million photos), keeps the terms of deleted names (never the names,
  // which go with the row of its content table) until its own merges reach them.
  bool merged_after_deletion;
};
const TrigramIndex kTrigramIndexes[] = {
    {"photo_filename_search",
     "CREATE VIRTUAL TABLE photo_filename_search USING fts5(photo_id UNINDEXED, "
     "original_filename, tokenize = 'trigram');\n",
     "photo_id, original_filename", "id, original_filename", "original_filename IS NOT NULL",
     "CREATE TRIGGER IF NOT EXISTS trg_photo_filename_search_insert AFTER INSERT ON photos "
     "WHEN NEW.original_filename IS NOT NULL BEGIN INSERT INTO photo_filename_search (photo_id, "
     "original_filename) VALUES (NEW.id, NEW.original_filename); END;\n"
     "CREATE TRIGGER IF NOT EXISTS trg_photo_filename_search_update AFTER UPDATE OF id, "
     "original_filename ON photos WHEN NEW.original_filename IS NOT NULL AND (NEW.id IS NOT "
     "OLD.id OR NEW.original_filename IS NOT OLD.original_filename) BEGIN INSERT INTO "
     "photo_filename_search (photo_id, original_filename) VALUES (NEW.id, "
     "NEW.original_filename); END;\n",
     "photos", "id, original_filename", false},
    {"patient_name_search",
     "CREATE VIRTUAL TABLE patient_name_search USING fts5(patient_id UNINDEXED, nom, prenom, "
     "tokenize = 'trigram');\n",
     "patient_id, nom, prenom", "id, nom, prenom", "",
     "CREATE TRIGGER IF NOT EXISTS trg_patient_name_search_insert AFTER INSERT ON patients "
     "BEGIN INSERT INTO patient_name_search (patient_id, nom, prenom) VALUES (NEW.id, NEW.nom, "
     "NEW.prenom); END;\n"
     "CREATE TRIGGER IF NOT EXISTS trg_patient_name_search_update AFTER UPDATE OF id, nom, "
     "prenom ON patients WHEN NEW.id IS NOT OLD.id OR NEW.nom IS NOT OLD.nom OR NEW.prenom IS "
     "NOT OLD.prenom BEGIN INSERT INTO patient_name_search (patient_id, nom, prenom) VALUES "
     "(NEW.id, NEW.nom, NEW.prenom); END;\n",
     "patients", "id, nom, prenom", true},
};

// How many of the named objects the file holds.
Result<std::int64_t> present(sql::Db& db, const std::string& names) {
  return db.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names +
                                      ")");
}

// The filter statistics' counts over all patients: rows of (the photo's pick status, colour
// label, rating and custom label, its session's speciality and classes, its patient's demo flag,
// whether its id is set, a count), one per change of a photo that counts (alive, in a live
// session other than the boards', of a live patient), summed when read and folded together at
// opening and once they grow (see kKeptCounts). The hashtags likewise, per hashtag and demo
// flag. Each trigger adds what one row's change takes away from and gives to the photos that
// count, read against the other tables as they stand, so the sums hold whatever the order of
// the writes; deletions count before the rows go, so that the cascades they start find nothing
// left to take away.
constexpr const char* kBoards = "('Planches patient', 'Planches exportées')";
constexpr const char* kCountsTables =
    "CREATE TABLE IF NOT EXISTS gallery_stat_counts (pick_status, color_label, rating, "
    "label_id, specialty_id, class_ids, is_demo, has_id, n INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS gallery_hashtag_counts (hashtag_id, is_demo, "
    "n INTEGER NOT NULL);\n";
// The live photos of each patient, under the patient id their sessions hold: the gallery's
// count of a text that names patients. The patient's own state (in the trash, a demo) is read
// from its row when counted, so a patient's writes change nothing here.
constexpr const char* kPatientCountsTable =
    "CREATE TABLE IF NOT EXISTS gallery_patient_counts (patient_id, n INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_gallery_patient_counts ON gallery_patient_counts "
    "(patient_id, n);\n";
// The live photos of each patient in the gallery's order, under the patient id and speciality
// their session holds: a page of a text that names a few patients reads their photos off the
// index rather than every one from its session. Session and patient are tested when read, the
// speciality ('' for none) again on the session.
constexpr const char* kPatientOrderTable =
    "CREATE TABLE IF NOT EXISTS gallery_patient_order (patient_id, specialty_id, k, photo_id, "
    "n INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_gallery_patient_order ON gallery_patient_order "
    "(patient_id, specialty_id, k DESC, photo_id, n);\n";
constexpr const char* kCountsKey =
    "pick_status, color_label, rating, label_id, specialty_id, class_ids, is_demo, has_id";

// What the photo row r (NEW or OLD) gives, times sign.
std::string photo_counts(const std::string& r, const char* sign) {
  const std::string live = " WHERE s.id = " + r + ".session_id AND " + r +
                           ".deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS "
                           "NULL AND COALESCE(s.title, '') NOT IN " +
                           kBoards;
  return "INSERT INTO gallery_stat_counts SELECT " + r + ".pick_status, " + r + ".color_label, " +
         r + ".rating, " + r + ".label_id, s.specialty_id, s.class_ids, pat.is_demo, " + r +
         ".id IS NOT NULL, " + sign +
         " FROM sessions s INNER JOIN patients pat ON s.patient_id = pat.id" + live +
         "; INSERT INTO gallery_hashtag_counts SELECT ph.hashtag_id, pat.is_demo, " + sign +
         " * COUNT(*) FROM photo_hashtags ph, sessions s INNER JOIN patients pat ON "
         "s.patient_id = pat.id" +
         live + " AND ph.photo_id = " + r + ".id GROUP BY ph.hashtag_id, pat.is_demo;";
}

// What the photos of the session row r give, times sign.
std::string session_counts(const std::string& r, const char* sign) {
  const std::string live = " WHERE p.session_id = " + r + ".id AND p.deleted_at IS NULL AND " + r +
                           ".deleted_at IS NULL AND pat.deleted_at IS NULL AND COALESCE(" + r +
                           ".title, '') NOT IN " + kBoards;
  return "INSERT INTO gallery_stat_counts SELECT p.pick_status, p.color_label, p.rating, "
         "p.label_id, " +
         r + ".specialty_id, " + r +
         ".class_ids, pat.is_demo, p.id IS NOT "
         "NULL, " +
         sign + " * COUNT(*) FROM photos p INNER JOIN patients pat ON pat.id = " + r +
         ".patient_id" + live +
         " GROUP BY 1, 2, 3, 4, 7, 8; INSERT INTO gallery_hashtag_counts "
         "SELECT ph.hashtag_id, pat.is_demo, " +
         sign +
         " * COUNT(*) FROM photos p INNER JOIN "
         "photo_hashtags ph ON ph.photo_id = p.id INNER JOIN patients pat ON pat.id = " +
         r + ".patient_id" + live + " GROUP BY 1, 2;";
}

// What the photos of the patient row r give, times sign.
std::string patient_counts(const std::string& r, const char* sign) {
  const std::string live = " WHERE s.patient_id = " + r +
                           ".id AND p.deleted_at IS NULL AND "
                           "s.deleted_at IS NULL AND " +
                           r +
                           ".deleted_at IS NULL AND "
                           "COALESCE(s.title, '') NOT IN " +
                           kBoards;
  return "INSERT INTO gallery_stat_counts SELECT p.pick_status, p.color_label, p.rating, "
         "p.label_id, s.specialty_id, s.class_ids, " +
         r + ".is_demo, p.id IS NOT NULL, " + sign +
         " * COUNT(*) FROM sessions s INNER JOIN photos p ON p.session_id = s.id" + live +
         " GROUP BY 1, 2, 3, 4, 5, 6, 8; INSERT INTO gallery_hashtag_counts SELECT "
         "ph.hashtag_id, " +
         r + ".is_demo, " + sign +
         " * COUNT(*) FROM sessions s INNER JOIN "
         "photos p ON p.session_id = s.id INNER JOIN photo_hashtags ph ON ph.photo_id = p.id" +
         live + " GROUP BY 1;";
}

// What the hashtag link r gives, times sign.
std::string hashtag_counts(const std::string& r, const char* sign) {
  return "INSERT INTO gallery_hashtag_counts SELECT " + r + ".hashtag_id, pat.is_demo, " + sign +
         " FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat "
         "ON s.patient_id = pat.id WHERE p.id = " +
         r +
         ".photo_id AND p.deleted_at IS NULL AND "
         "s.deleted_at IS NULL AND pat.deleted_at IS NULL AND COALESCE(s.title, '') NOT IN " +
         kBoards + ";";
}

// A kind of a photo's links (its tags, its hashtags) and a kept table over them: counts per
// linked id and demo flag (the gallery's count of one tag), and per speciality too (one tag or
// hashtag beside specialities), or the linked live photos in the gallery's order (its time, then
// its id), so that a page of one tag or hashtag is read off the index and stops at the page's
// end, session and patient tested when read.
struct Link {
  const char* links;       // the table of links
  const char* short_name;  // the links' name in the triggers' names
  const char* id;          // the column of the linked id
  const char* columns;     // the links' columns its triggers watch
  const char* table;       // the kept table
  bool by_specialty;
};
constexpr Link kTagCounts{"photo_tags",         "tag", "tag_id", "photo_id, tag_id",
                          "gallery_tag_counts", false};
constexpr Link kTagSpecialtyCounts{
    "photo_tags", "tag", "tag_id", "photo_id, tag_id", "gallery_tag_specialty_counts", true};
constexpr Link kHashtagSpecialtyCounts{"photo_hashtags",
                                       "hashtag",
                                       "hashtag_id",
                                       "photo_id, hashtag_id",
                                       "gallery_hashtag_specialty_counts",
                                       true};
constexpr Link kTagOrder{"photo_tags",        "tag", "tag_id", "photo_id, tag_id",
                         "gallery_tag_order", false};
constexpr Link kHashtagOrder{
    "photo_hashtags",        "hashtag", "hashtag_id", "photo_id, hashtag_id",
    "gallery_hashtag_order", false};

// The counted columns of the link l, under the given speciality and demo flag.
std::string link_key(const Link& k, const std::string& specialty, const std::string& demo) {
  return std::string("l.") + k.id + ", " + (k.by_specialty ? specialty + ", " : "") + demo;
}

std::string link_insert(const Link& k) {
  return std::string("INSERT INTO ") + k.table + " SELECT ";
}

std::string link_group(const Link& k) {
  return k.by_specialty ? " GROUP BY 1, 2, 3;" : " GROUP BY 1, 2;";
}

// What the links of the photo row r give, times sign.
template <const Link& K>
std::string photo_link_counts(const std::string& r, const char* sign) {
  return link_insert(K) + link_key(K, "s.specialty_id", "pat.is_demo") + ", " + sign +
         " * COUNT(*) FROM " + K.links +
         " l, sessions s INNER JOIN patients pat ON "
         "s.patient_id = pat.id WHERE s.id = " +
         r + ".session_id AND " + r +
         ".deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS NULL AND "
         "COALESCE(s.title, '') NOT IN " +
         kBoards + " AND l.photo_id = " + r + ".id" + link_group(K);
}

// What the links of the photos of the session row r give, times sign.
template <const Link& K>
std::string session_link_counts(const std::string& r, const char* sign) {
  return link_insert(K) + link_key(K, r + ".specialty_id", "pat.is_demo") + ", " + sign +
         " * COUNT(*) FROM photos p INNER JOIN " + K.links +
         " l ON l.photo_id = p.id INNER JOIN "
         "patients pat ON pat.id = " +
         r + ".patient_id WHERE p.session_id = " + r + ".id AND p.deleted_at IS NULL AND " + r +
         ".deleted_at IS NULL AND pat.deleted_at IS "
         "NULL AND COALESCE(" +
         r + ".title, '') NOT IN " + kBoards + link_group(K);
}

// What the links of the photos of the patient row r give, times sign.
template <const Link& K>
std::string patient_link_counts(const std::string& r, const char* sign) {
  return link_insert(K) + link_key(K, "s.specialty_id", r + ".is_demo") + ", " + sign +
         " * COUNT(*) FROM sessions s INNER JOIN photos p ON p.session_id = s.id INNER JOIN " +
         K.links + " l ON l.photo_id = p.id WHERE s.patient_id = " + r +
         ".id AND p.deleted_at IS NULL AND s.deleted_at IS NULL AND " + r +
         ".deleted_at IS NULL AND COALESCE(s.title, '') NOT IN " + kBoards + link_group(K);
}

// What the link r gives, times sign.
template <const Link& K>
std::string link_counts(const std::string& r, const char* sign) {
  return link_insert(K) + r + "." + K.id + ", " + (K.by_specialty ? "s.specialty_id, " : "") +
         "pat.is_demo, " + sign +
         " FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat "
         "ON s.patient_id = pat.id WHERE p.id = " +
         r +
         ".photo_id AND p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS "
         "NULL AND COALESCE(s.title, '') NOT IN " +
         kBoards + ";";
}

std::string link_counts_table(const Link& k) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + k.table + " (" + k.id +
         (k.by_specialty ? ", specialty_id" : "") + ", is_demo, n INTEGER NOT NULL);\n";
}

// The fills read the photos in their stored order, each probing its links (CROSS JOIN keeps
// that order): looking each link's photo up instead reads the large photo rows at random, about
// twice as long on a million photos.
// `only`, when given, is a condition on p and " AND ": the share of those photos, times sign
// ("" or "-"); so for every fill below.
std::string link_counts_fill(const Link& k, const std::string& only, const char* sign) {
  return link_insert(k) + link_key(k, "s.specialty_id", "pat.is_demo") + ", " + sign +
         "COUNT(*) FROM photos p CROSS JOIN " + k.links +
         " l ON l.photo_id = p.id CROSS JOIN sessions s ON p.session_id = s.id CROSS JOIN "
         "patients pat ON s.patient_id = pat.id WHERE " +
         only +
         "p.deleted_at IS NULL AND s.deleted_at IS "
         "NULL AND pat.deleted_at IS NULL AND COALESCE(s.title, '') NOT IN " +
         kBoards + link_group(k) + "\n";
}

template <const Link& K>
std::string link_counts_share(const std::string& only, const char* sign) {
  return link_counts_fill(K, only, sign);
}

// What the photo row r gives its patient, times sign.
std::string photo_patient_counts(const std::string& r, const char* sign) {
  return "INSERT INTO gallery_patient_counts SELECT s.patient_id, " + std::string(sign) +
         " FROM sessions s WHERE s.id = " + r + ".session_id AND " + r +
         ".deleted_at IS NULL AND s.deleted_at IS NULL AND COALESCE(s.title, '') NOT IN " +
         kBoards + ";";
}

// What the photos of the session row r give its patient, times sign (grouped, so that a session
// without live photos adds no row).
std::string session_patient_counts(const std::string& r, const char* sign) {
  return "INSERT INTO gallery_patient_counts SELECT " + r + ".patient_id, " + std::string(sign) +
         " * COUNT(*) FROM photos p WHERE p.session_id = " + r +
         ".id AND p.deleted_at IS NULL "
         "AND " +
         r + ".deleted_at IS NULL AND COALESCE(" + r + ".title, '') NOT IN " + kBoards +
         " GROUP BY p.session_id;";
}

// What the links of the photo row r give their order, times sign.
template <const Link& K>
std::string photo_link_order(const std::string& r, const char* sign) {
  return link_insert(K) + "l." + K.id + ", COALESCE(" + r + ".captured_at_exif, " + r +
         ".created_at, ''), " + r + ".id, " + sign + " * COUNT(*) FROM " + K.links +
         " l WHERE l.photo_id = " + r + ".id AND " + r + ".deleted_at IS NULL GROUP BY l." + K.id +
         ";";
}

// What the link r gives, times sign.
template <const Link& K>
std::string link_order(const std::string& r, const char* sign) {
  return link_insert(K) + r + "." + K.id +
         ", COALESCE(p.captured_at_exif, p.created_at, ''), "
         "p.id, " +
         sign + " FROM photos p WHERE p.id = " + r + ".photo_id AND p.deleted_at IS NULL;";
}

std::string link_order_table(const Link& k) {
  const std::string t = k.table;
  return "CREATE TABLE IF NOT EXISTS " + t + " (" + k.id +
         ", k, photo_id, n INTEGER NOT NULL);\n"
         "CREATE INDEX IF NOT EXISTS idx_" +
         t + " ON " + t + " (" + k.id + ", k DESC, photo_id, n);\n";
}

template <const Link& K>
std::string link_order_fill(const std::string& only, const char* sign) {
  return link_insert(K) + "l." + K.id + ", COALESCE(p.captured_at_exif, p.created_at, ''), p.id, " +
         sign + "COUNT(*) FROM photos p CROSS JOIN " + K.links + " l ON l.photo_id = p.id WHERE " +
         only + "p.deleted_at IS NULL GROUP BY 1, 2, 3;\n";
}

// What the photo row r gives its patient's order, times sign.
std::string photo_patient_order(const std::string& r, const char* sign) {
  return "INSERT INTO gallery_patient_order SELECT s.patient_id, COALESCE(s.specialty_id, ''), "
         "COALESCE(" +
         r + ".captured_at_exif, " + r + ".created_at, ''), " + r + ".id, " + sign +
         " FROM sessions s WHERE s.id = " + r + ".session_id AND " + r + ".deleted_at IS NULL;";
}

// What the photos of the session row r give its patient's order, times sign.
std::string session_patient_order(const std::string& r, const char* sign) {
  return "INSERT INTO gallery_patient_order SELECT " + r + ".patient_id, COALESCE(" + r +
         ".specialty_id, ''), COALESCE(p.captured_at_exif, p.created_at, ''), p.id, " + sign +
         " FROM photos p WHERE p.session_id = " + r + ".id AND p.deleted_at IS NULL;";
}

std::string changed(const std::string& columns) { return any_changed(split_columns(columns)); }

struct Watched {
  const char* table;
  const char* short_name;
  const char* columns;
  std::string (*counts)(const std::string&, const char*);
  bool counts_before_delete;
};
const Watched kCountsWatched[] = {
    {"photos", "photo", "id, session_id, deleted_at, pick_status, color_label, rating, label_id",
     photo_counts, true},
    {"sessions", "session", "id, patient_id, deleted_at, title, specialty_id, class_ids",
     session_counts, true},
    {"patients", "patient", "id, deleted_at, is_demo", patient_counts, true},
    {"photo_hashtags", "hashtag", "photo_id, hashtag_id", hashtag_counts, false},
};

// The counts of links watch the columns that decide whether a photo counts, under triggers of
// their own: a file whose other counts are kept gets them without counting those again.
template <const Link& K>
std::vector<Watched> link_counts_watched() {
  return {{"photos", "photo", "id, session_id, deleted_at", photo_link_counts<K>, true},
          {"sessions", "session",
           K.by_specialty ? "id, patient_id, deleted_at, title, specialty_id"
                          : "id, patient_id, deleted_at, title",
           session_link_counts<K>, true},
          {"patients", "patient", "id, deleted_at, is_demo", patient_link_counts<K>, true},
          {K.links, K.short_name, K.columns, link_counts<K>, false}};
}
// The counts per patient: a photo counts by its session alone.
const Watched kPatientCountsWatched[] = {
    {"photos", "photo", "session_id, deleted_at", photo_patient_counts, true},
    {"sessions", "session", "id, patient_id, deleted_at, title", session_patient_counts, true},
};
template <const Link& K>
std::vector<Watched> link_order_watched() {
  return {{"photos", "photo", "id, captured_at_exif, created_at, deleted_at", photo_link_order<K>,
           true},
          {K.links, K.short_name, K.columns, link_order<K>, false}};
}
const Watched kPatientOrderWatched[] = {
    {"photos", "photo", "id, session_id, captured_at_exif, created_at, deleted_at",
     photo_patient_order, true},
    {"sessions", "session", "id, patient_id, specialty_id", session_patient_order, true},
};
constexpr const char* kStatPrefix = "trg_gallery_counts_";
constexpr const char* kPatientPrefix = "trg_gallery_patient_counts_";
constexpr const char* kPatientOrderPrefix = "trg_gallery_patient_order_";

std::string prefix_of(const Link& k) { return std::string("trg_") + k.table + "_"; }

std::string counts_triggers(std::span<const Watched> watched, const std::string& prefix) {
  auto counts_trigger = [&](const std::string& name, const std::string& when_table,
                            const std::string& guard, const std::string& body) {
    return "CREATE TRIGGER IF NOT EXISTS " + prefix + name + " " + when_table +
           (guard.empty() ? "" : " WHEN " + guard) + " BEGIN " + body + " END;\n";
  };
  std::string sql;
  for (const Watched& w : watched) {
    const std::string t = w.table, n = w.short_name;
    sql += counts_trigger(n + "_insert", "AFTER INSERT ON " + t, "", w.counts("NEW", "1"));
    sql += counts_trigger(
        n + "_delete",
        (w.counts_before_delete ? "BEFORE" : "AFTER") + std::string(" DELETE ON ") + t, "",
        w.counts("OLD", "-1"));
    sql += counts_trigger(n + "_update", "AFTER UPDATE OF " + std::string(w.columns) + " ON " + t,
                          changed(w.columns), w.counts("OLD", "-1") + " " + w.counts("NEW", "1"));
  }
  return sql;
}

std::string counts_trigger_names(std::span<const Watched> watched, const std::string& prefix) {
  std::string out;
  for (const Watched& w : watched)
    for (const char* op : {"_insert", "_delete", "_update"})
      out += (out.empty() ? "'" : ", '") + prefix + w.short_name + op + "'";
  return out;
}

std::string counts_fill(const std::string& only, const char* sign) {
  const std::string live = only +
                           "p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS "
                           "NULL AND COALESCE(s.title, '') NOT IN " +
                           kBoards;
  return std::string(
             "INSERT INTO gallery_stat_counts SELECT p.pick_status, p.color_label, p.rating, "
             "p.label_id, s.specialty_id, s.class_ids, pat.is_demo, p.id IS NOT NULL, ") +
         sign +
         "COUNT(*) FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN "
         "patients pat ON s.patient_id = pat.id WHERE " +
         live +
         " GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;\n"
         "INSERT INTO gallery_hashtag_counts SELECT ph.hashtag_id, pat.is_demo, " +
         sign +
         "COUNT(*) FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN "
         "patients pat ON s.patient_id = pat.id INNER JOIN photo_hashtags ph ON ph.photo_id = "
         "p.id WHERE " +
         live + " GROUP BY 1, 2;\n";
}

std::string patient_counts_fill(const std::string& only, const char* sign) {
  return "INSERT INTO gallery_patient_counts SELECT s.patient_id, " + std::string(sign) +
         "COUNT(*) FROM photos p INNER JOIN sessions s ON p.session_id = s.id WHERE " + only +
         "p.deleted_at IS NULL AND s.deleted_at IS NULL AND COALESCE(s.title, '') NOT IN " +
         kBoards + " GROUP BY 1;\n";
}

// A photo id is unique: one row each, no grouping (a sort of every photo at the first opening).
std::string patient_order_fill(const std::string& only, const char* sign) {
  return "INSERT INTO gallery_patient_order SELECT s.patient_id, COALESCE(s.specialty_id, ''), "
         "COALESCE(p.captured_at_exif, p.created_at, ''), p.id, " +
         std::string(sign) + "1 FROM photos p INNER JOIN sessions s ON s.id = p.session_id WHERE " +
         only + "p.deleted_at IS NULL;\n";
}

using Share = std::string (*)(const std::string& only, const char* sign);

// Tables read a row at a time through their index (a patient's count, a tag's order), too large
// to be rewritten whole at each opening.
struct KeptRows {
  std::string table;
  std::string create;  // the table and its index
  std::vector<Watched> watched;
  std::string prefix;
  std::string triggers;
  std::string trigger_names;
  std::size_t trigger_count;
  Share share;
  std::string key;     // the columns a row's n is summed under
  std::string unread;  // rows that no search reads
};

KeptRows kept_rows(const std::string& table, const std::string& create,
                   std::span<const Watched> watched, const std::string& prefix, Share share,
                   const std::string& key, const std::string& unread) {
  return {table,
          create,
          {watched.begin(), watched.end()},
          prefix,
          counts_triggers(watched, prefix),
          counts_trigger_names(watched, prefix),
          3 * watched.size(),
          share,
          key,
          unread};
}

template <const Link& K>
KeptRows kept_order() {
  const std::string id = K.id;
  return kept_rows(K.table, link_order_table(K), link_order_watched<K>(), prefix_of(K),
                   link_order_fill<K>, id + ", k, photo_id", id + " IS NULL OR photo_id IS NULL");
}

// The patients' counts, the tags' order, the hashtags' order, the patients' order.
std::array<KeptRows, 4> kept_per_row() {
  return {
      kept_rows("gallery_patient_counts", kPatientCountsTable, kPatientCountsWatched,
                kPatientPrefix, patient_counts_fill, "patient_id", "patient_id IS NULL"),
      kept_order<kTagOrder>(), kept_order<kHashtagOrder>(),
      kept_rows("gallery_patient_order", kPatientOrderTable, kPatientOrderWatched,
                kPatientOrderPrefix, patient_order_fill, "patient_id, specialty_id, k, photo_id",
                "patient_id IS NULL OR photo_id IS NULL")};
}

// What the tables above name: their rows go with those rows. The counts per tag, hashtag or
// speciality name none.
std::vector<NamedRows> per_row_names() {
  return {{"gallery_patient_counts", "patient_id", "patients", "", false, true},
          {"gallery_patient_order", "patient_id", "patients", "", false, true},
          {"gallery_patient_order", "photo_id", "photos"},
          {"gallery_tag_order", "photo_id", "photos"},
          {"gallery_hashtag_order", "photo_id", "photos"}};
}

// The summed counts of links, per tag, per tag and speciality, per hashtag and speciality.
struct KeptLinks {
  const Link* link;
  std::vector<Watched> watched;
  Share share;
};
std::array<KeptLinks, 3> kept_link_counts() {
  return {KeptLinks{&kTagCounts, link_counts_watched<kTagCounts>(), link_counts_share<kTagCounts>},
          KeptLinks{&kTagSpecialtyCounts, link_counts_watched<kTagSpecialtyCounts>(),
                    link_counts_share<kTagSpecialtyCounts>},
          KeptLinks{&kHashtagSpecialtyCounts, link_counts_watched<kHashtagSpecialtyCounts>(),
                    link_counts_share<kHashtagSpecialtyCounts>}};
}

Result<bool> links_kept(sql::Db& db, const KeptLinks& k) {
  ZV_TRY(std::int64_t n, present(db, std::string("'") + k.link->table + "', " +
                                         counts_trigger_names(k.watched, prefix_of(*k.link))));
  return n == std::int64_t(1 + 3 * k.watched.size());
}

Result<bool> rows_kept(sql::Db& db, const KeptRows& t) {
  ZV_TRY(std::int64_t n, present(db, "'" + t.table + "', " + t.trigger_names));
  return n == std::int64_t(1 + t.trigger_count);
}

// Where each such table stood at its last folding: the rows written since are those past it.
// A VACUUM that renumbers the rows only leaves some unfolded; the sums hold either way.
constexpr const char* kFoldedMarks =
    "CREATE TABLE IF NOT EXISTS gallery_kept_folded (name TEXT PRIMARY KEY, last_rowid "
    "INTEGER);\n";

std::string mark_folded(const std::string& table) {
  return "INSERT OR REPLACE INTO gallery_kept_folded (name, last_rowid) VALUES ('" + table +
         "', (SELECT COALESCE(MAX(rowid), 0) FROM " + table + "));\n";
}

// The keys written since the last folding, each folded into one row (none when it sums to
// nothing): an opening after few writes reads few rows.
std::string fold_rows(const KeptRows& t) {
  const std::string& table = t.table;
  const std::string& key = t.key;
  const std::string since =
      " rowid > (SELECT COALESCE(MAX(last_rowid), 0) FROM "
      "gallery_kept_folded WHERE name = '" +
      table + "')";
  return "DELETE FROM " + table + " WHERE" + since + " AND (" + t.unread + ");\n" +
         "CREATE TEMP TABLE gallery_counts_folded AS SELECT " + key + ", SUM(n) AS n FROM " +
         table + " WHERE (" + key + ") IN (SELECT " + key + " FROM " + table + " WHERE" + since +
         ") GROUP BY " + key + ";\n" + "DELETE FROM " + table + " WHERE (" + key + ") IN (SELECT " +
         key + " FROM temp.gallery_counts_folded);\n" + "INSERT INTO " + table +
         " SELECT * FROM temp.gallery_counts_folded WHERE n <> 0;\n" +
         "DROP TABLE temp.gallery_counts_folded;\n" + mark_folded(table);
}

// The tables of counts, each summed over its key when read. A fold leaves one row per key at
// the negative rowids -k..-1, so that the rows the triggers add since (rowids from 0 up, the
// next after the largest) are told apart from them by two look-ups. An older program's fold
// and a VACUUM number every row from 1 again: they then all pass for changes, and the next fold
// costs more, never a wrong sum.
struct KeptCounts {
  const char* table;
  const char* key;
};
const KeptCounts kKeptCounts[] = {
    {"gallery_stat_counts", kCountsKey},
    {"gallery_hashtag_counts", "hashtag_id, is_demo"},
    {"gallery_tag_counts", "tag_id, is_demo"},
    {"gallery_tag_specialty_counts", "tag_id, specialty_id, is_demo"},
    {"gallery_hashtag_specialty_counts", "hashtag_id, specialty_id, is_demo"},
};

struct CountRows {
  std::int64_t folded = 0;
  std::int64_t changes = 0;
};

Result<CountRows> count_rows(sql::Db& db, const KeptCounts& k) {
  const std::string t = k.table;
  return db.query_row(
      "SELECT (SELECT MIN(rowid) FROM " + t + "), (SELECT MAX(rowid) FROM " + t + ")", {},
      [](const sql::Row& r) -> Result<CountRows> {
        ZV_TRY(std::optional<std::int64_t> lowest, r.get<std::optional<std::int64_t>>(0));
        ZV_TRY(std::optional<std::int64_t> highest, r.get<std::optional<std::int64_t>>(1));
        if (!lowest) return CountRows{};
        // Rowids near the ends of the range (written by hand) are counted without overflow.
        constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
        const std::int64_t first_change = std::max<std::int64_t>(*lowest, 0);
        const std::int64_t span = *highest >= first_change ? *highest - first_change : -1;
        return CountRows{*lowest < 0 ? -std::max(*lowest, -kMost) : 0,
                         span < kMost ? span + 1 : kMost};
      });
}

// One pass over the rows into a map of their keys, which are few: SQLite's GROUP BY would sort
// every row first, seconds for the hundreds of thousands that a large sync leaves.
Status fold(sql::Db& db, const KeptCounts& k) {
  using Cell = decltype(sql::Value::v);
  const std::string t = k.table, key = k.key;
  const int width = int(std::count(key.begin(), key.end(), ',')) + 1;
  std::map<std::vector<Cell>, std::int64_t> sums;
  {
    ZV_TRY(sql::Stmt st, db.prepare("SELECT " + key + ", n FROM " + t));
    std::vector<Cell> cells(static_cast<std::size_t>(width));
    while (true) {
      ZV_TRY(bool has_row, st.step());
      if (!has_row) break;
      const sql::Row r = st.row();
      for (int i = 0; i < width; ++i) {
        ZV_TRY(sql::Value v, r.get<sql::Value>(i));
        cells[std::size_t(i)] = std::move(v.v);
      }
      ZV_TRY(std::int64_t n, r.get<std::int64_t>(width));
      sums[cells] += n;
    }
  }
  ZV_TRY_VOID(db.exec("DELETE FROM " + t));
  std::string marks = "?";
  for (int i = 0; i <= width; ++i) marks += ", ?";
  ZV_TRY(sql::Stmt insert,
         db.prepare("INSERT INTO " + t + " (rowid, " + key + ", n) VALUES (" + marks + ")"));
  std::int64_t rowid = 0;
  for (const auto& [cells, n] : sums) {
    if (n == 0) continue;
    ZV_TRY_VOID(insert.bind(1, --rowid));
    for (int i = 0; i < width; ++i) {
      sql::Value v;
      v.v = cells[std::size_t(i)];
      ZV_TRY_VOID(insert.bind(i + 2, v));
    }
    ZV_TRY_VOID(insert.bind(width + 2, n));
    ZV_TRY_VOID(insert.step());
    insert.reset();
  }
  return {};
}

// Folds, in the transaction open on db, the tables whose rows of changes pass `due`.
template <class Due>
Status fold_counts(sql::Db& db, Due due) {
  for (const KeptCounts& k : kKeptCounts) {
    ZV_TRY(CountRows rows, count_rows(db, k));
    if (due(rows)) ZV_TRY_VOID(fold(db, k));
  }
  return {};
}

bool any_change(const CountRows& rows) { return rows.changes > 0; }

// While the program runs: a read then sums at most about twice the rows of a fold, and a fold's
// cost is spread over as many writes as rows it folds.
bool grown(const CountRows& rows) {
  return rows.changes >= kGalleryCountsFoldAfter && rows.changes > rows.folded;
}

}  // namespace

std::vector<std::string> split_columns(const std::string& columns) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < columns.size()) {
    std::size_t end = columns.find(',', start);
    if (end == std::string::npos) end = columns.size();
    std::string c = columns.substr(start, end - start);
    c.erase(0, c.find_first_not_of(' '));
    out.push_back(c);
    start = end + 1;
  }
  return out;
}

std::string any_changed(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns)
    out += (out.empty() ? "" : " OR ") + ("OLD." + c + " IS NOT NEW." + c);
  return out;
}

namespace {

KeptUpkeep upkeep(std::vector<std::string> tables, std::span<const Watched> watched,
                  const std::string& prefix, Share share) {
  KeptUpkeep u{std::move(tables), counts_triggers(watched, prefix), {}, {}, share};
  for (const Watched& w : watched) {
    u.watched.emplace_back(w.table, w.columns);
    for (const char* op : {"_insert", "_delete", "_update"})
      u.trigger_names.push_back(prefix + w.short_name + op);
  }
  return u;
}

}  // namespace

std::vector<TextUpkeep> text_upkeeps() {
  std::vector<TextUpkeep> out;
  for (const TrigramIndex& index : kTrigramIndexes) {
    const std::string name = index.name;
    out.push_back({name,
                   index.rows,
                   index.watched,
                   {"trg_" + name + "_insert", "trg_" + name + "_update"},
                   index.triggers,
                   index.columns,
                   index.selected,
                   index.indexed,
                   index.merged_after_deletion});
  }
  return out;
}

std::string text_fill(const TextUpkeep& t, const std::string& only) {
  std::string where = t.indexed;
  if (!only.empty()) where = where.empty() ? only : "(" + where + ") AND (" + only + ")";
  return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}{};\n", t.index, t.columns, t.selected,
                     t.rows, where.empty() ? "" : " WHERE " + where);
}

std::vector<NamedRows> kept_tables_named_rows() {
  std::vector<NamedRows> out = per_row_names();
  // The id is the first column of a text index: c0 of its content table.
  for (const TrigramIndex& index : kTrigramIndexes)
    out.push_back({index.name, "c0", index.rows, "", true, false});
  return out;
}

std::vector<KeptUpkeep> kept_upkeeps() {
  std::vector<KeptUpkeep> out;
  out.push_back(upkeep({"gallery_stat_counts", "gallery_hashtag_counts"}, kCountsWatched,
                       kStatPrefix, counts_fill));
  for (const KeptLinks& k : kept_link_counts())
    out.push_back(upkeep({k.link->table}, k.watched, prefix_of(*k.link), k.share));
  for (const KeptRows& t : kept_per_row())
    out.push_back(upkeep({t.table}, t.watched, t.prefix, t.share));
  return out;
}

Result<bool> gallery_counts_kept(sql::Db& db) {
  ZV_TRY(std::int64_t n, present(db, "'gallery_stat_counts', 'gallery_hashtag_counts', " +
                                         counts_trigger_names(kCountsWatched, kStatPrefix)));
  return n == std::int64_t(2 + 3 * std::size(kCountsWatched));
}

Result<bool> gallery_tag_counts_kept(sql::Db& db) { return links_kept(db, kept_link_counts()[0]); }

Result<bool> gallery_tag_specialty_counts_kept(sql::Db& db) {
  return links_kept(db, kept_link_counts()[1]);
}

Result<bool> gallery_hashtag_specialty_counts_kept(sql::Db& db) {
  return links_kept(db, kept_link_counts()[2]);
}

Result<bool> gallery_patient_counts_kept(sql::Db& db) { return rows_kept(db, kept_per_row()[0]); }

Result<bool> gallery_tag_order_kept(sql::Db& db) { return rows_kept(db, kept_per_row()[1]); }

Result<bool> gallery_hashtag_order_kept(sql::Db& db) { return rows_kept(db, kept_per_row()[2]); }

Result<bool> gallery_patient_order_kept(sql::Db& db) { return rows_kept(db, kept_per_row()[3]); }

Status ensure_gallery_counts(sql::Db& db) {
  ZV_TRY(bool kept, gallery_counts_kept(db));
  ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
  // Counted afresh, with every trigger, when any is missing: the writes made without it are
  // not in the counts.
  if (!kept) {
    ZV_TRY_VOID(db.exec(std::string("DROP TABLE IF EXISTS gallery_stat_counts;\n"
                                    "DROP TABLE IF EXISTS gallery_hashtag_counts;\n") +
                        kCountsTables + counts_triggers(kCountsWatched, kStatPrefix) +
                        counts_fill("", "")));
  }
  for (const KeptLinks& k : kept_link_counts()) {
    ZV_TRY(bool links, links_kept(db, k));
    if (links) continue;
    ZV_TRY_VOID(db.exec(std::string("DROP TABLE IF EXISTS ") + k.link->table + ";\n" +
                        link_counts_table(*k.link) +
                        counts_triggers(k.watched, prefix_of(*k.link)) + k.share("", "")));
  }
  ZV_TRY_VOID(fold_counts(db, any_change));
  for (const KeptRows& t : kept_per_row()) {
    ZV_TRY(bool rows, rows_kept(db, t));
    ZV_TRY_VOID(db.exec(kFoldedMarks));
    ZV_TRY_VOID(db.exec(rows ? fold_rows(t)
                             : "DROP TABLE IF EXISTS " + t.table + ";\n" + t.create + t.triggers +
                                   t.share("", "") + mark_folded(t.table)));
  }
  return tx.commit();
}

void fold_grown_gallery_counts(sql::Db& db) {
  // Inside a transaction the fold would be undone with it; the sums are right unfolded.
  if (!sqlite3_get_autocommit(db.handle())) return;
  // Another writer holding the file: this read does without the fold rather than wait.
  if (!db.busy_timeout(std::chrono::milliseconds(0))) return;
  auto folded = [&]() -> Status {
    ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
    ZV_TRY_VOID(fold_counts(db, grown));
    return tx.commit();
  }();
  (void)db.busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs));
  if (!folded) ZV_DEBUG(kDatabaseTarget, "[gallery_counts] regroupement remis: {}", folded.error());
}

Result<bool> text_search_kept(sql::Db& db, const std::string& name) {
  ZV_TRY(std::int64_t n,
         present(db, "'" + name + "', 'trg_" + name + "_insert', 'trg_" + name + "_update'"));
  return n == 3;
}

Status ensure_text_search(sql::Db& db) {
  const std::vector<TextUpkeep> upkeeps = text_upkeeps();
  for (std::size_t i = 0; i < upkeeps.size(); ++i) {
    const TrigramIndex& index = kTrigramIndexes[i];
    const std::string name = index.name;
    ZV_TRY(bool kept, text_search_kept(db, name));
    if (kept) continue;
    // Missing triggers (a program that rebuilt the table drops them) leave rows the index
    // never saw: it is made again, whole, with its triggers in the same transaction.
    ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
    ZV_TRY_VOID(db.exec("DROP TABLE IF EXISTS " + name + ";\n" + index.table +
                        text_fill(upkeeps[i], "") + index.triggers));
    ZV_TRY_VOID(tx.commit());
  }
  return {};
}

}  // namespace zv::catalog
