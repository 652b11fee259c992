// The cross-patient search: conditions from the record, one count statement and one page
// statement sharing the same bound values, then the original dimensions of the page's photos.
#include <algorithm>

#include "gallery_detail.h"
#include "gallery_ops.h"
#include "gallery_photo.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/raw_client.h"

namespace zv::catalog {
namespace {

constexpr std::int32_t kMaxPage = 500;
constexpr std::int32_t kDefaultPage = 100;

bool has_items(const auto& list) { return list && !list->empty(); }

struct Conditions {
  std::vector<std::string> texts;
  sql::Params values;

  void add(std::string text) { texts.push_back(std::move(text)); }
  template <class T>
  void add_list(const std::string& before, const std::vector<T>& items, const char* after) {
    texts.push_back(before + placeholders(items.size()) + after);
    for (const T& v : items) values.emplace_back(v);
  }
  std::string where() const {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : " AND ") + t;
    return out;
  }
};

struct SearchForms {
  bool filename_index = false;  // the trigram index of file names is there
  bool name_index = false;      // and that of the patients' names
  bool in_order = false;        // the text and the tags tested photo by photo
};

std::size_t characters(std::string_view s) {
  return std::size_t(std::count_if(
      s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// The text as one phrase of a trigram index: a substring of three characters or more.
std::string trigram_phrase(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + '"';
}

// The ids a trigram index holds for the rows whose text matches its phrase (one value bound).
// They are read from the index's own table of rows by rowid: asking the index for its unindexed
// column costs a statement of its own per row, most of a common name's count.
std::string trigram_ids(const std::string& index) {
  return "SELECT c0 FROM " + index + "_content WHERE id IN (SELECT rowid FROM " + index +
         " WHERE " + index + " MATCH ?)";
}

// The text search matches the patients' names and the file names through their trigram
// indexes when the text is long enough for them, each index giving candidates that LIKE checks
// again (its case folding goes beyond ASCII). As one set of photo rows, SQLite reads the
// matches alone (the count, a page of few matches); as a test of each photo, it reads the
// photos in the gallery's order until the page is full (a page of many matches).
std::string like_pattern(const std::string& text) {
  std::string pattern = "%";
  pattern += escape_like(text);
  pattern += '%';
  return pattern;
}

// The test of the patients whose name holds the text, under the given alias ("" or "pat."),
// and its values.
struct NameMatch {
  std::string test;
  sql::Params values;
};

NameMatch named_patients(const std::string& text, const SearchForms& forms,
                         const std::string& alias) {
  const std::string pattern = like_pattern(text);
  NameMatch out;
  if (forms.name_index && characters(text) >= 3) {
    out.test = alias + "id IN (" + trigram_ids("patient_name_search") + ") AND ";
    out.values.emplace_back(trigram_phrase(text));
  }
  out.test += "(" + alias + "nom LIKE ? ESCAPE '\\' OR " + alias + "prenom LIKE ? ESCAPE '\\')";
  out.values.emplace_back(pattern);
  out.values.emplace_back(pattern);
  return out;
}

void add_text_condition(Conditions& c, const std::string& text, const SearchForms& forms) {
  const std::string pattern = like_pattern(text);
  const bool indexed = forms.filename_index && characters(text) >= 3;
  NameMatch named = named_patients(text, forms, "");
  const std::string names = "IN (SELECT id FROM patients WHERE " + named.test + ")";
  // The file-name test over the photos under the alias given ("" or "p.").
  auto files = [&](const std::string& t) {
    return (indexed ? t + "id IN (" + trigram_ids("photo_filename_search") + ") AND "
                    : std::string()) +
           t + "original_filename LIKE ? ESCAPE '\\'";
  };
  if (forms.in_order) {
    // Tested on the patient row the join reads anyway: a page that stops early never builds
    // the whole set of patients named.
    named = named_patients(text, SearchForms{}, "pat.");
    c.add("(" + named.test + " OR " + files("p.") + ")");
  } else {
    c.add(
        "p.rowid IN (SELECT ph.rowid FROM photos ph INNER JOIN sessions ss ON ph.session_id = "
        "ss.id WHERE ss.patient_id " +
        names + " UNION ALL SELECT rowid FROM photos WHERE " + files("") + ")");
  }
  for (auto& v : named.values) c.values.push_back(std::move(v));
  if (indexed) c.values.emplace_back(trigram_phrase(text));
  c.values.emplace_back(pattern);
}

bool has_text(const GallerySearchParams& p) {
  return p.search_text && !trim_ascii(*p.search_text).empty();
}

Conditions build_conditions(const GallerySearchParams& p, const SearchForms& forms) {
  Conditions c;
  c.add("p.deleted_at IS NULL");
  c.add("s.deleted_at IS NULL");
  c.add("pat.deleted_at IS NULL");
  c.add("COALESCE(s.title, '') NOT IN ('Planches patient', 'Planches exportées')");
  // A set of photos beside an indexed filter on the sessions would be walked again for every
  // session that filter gives (minutes at a million photos). The patients asked for have few
  // photos: they lead and the text is tested on each. A speciality holds a large share of
  // every photo: any narrower filter, or the gallery's order when the page stops early, leads
  // and the speciality is tested on what it gives.
  const bool few_photos = has_items(p.patient_ids);
  const bool narrower = has_text(p) || few_photos || has_items(p.tag_codes) ||
                        has_items(p.hashtag_ids) || has_items(p.photo_ids) || p.date_from ||
                        p.date_to;
  if (p.search_text) {
    std::string text(trim_ascii(*p.search_text));
    SearchForms tested = forms;
    tested.in_order = forms.in_order || few_photos;
    if (!text.empty()) add_text_condition(c, text, tested);
  }
  if (has_items(p.patient_ids)) c.add_list("s.patient_id IN (", *p.patient_ids, ")");
  if (p.date_from) {
    c.add(forms.in_order ? "+p.created_at >= ?" : "p.created_at >= ?");
    c.values.emplace_back(*p.date_from);
  }
  if (p.date_to) {
    c.add(forms.in_order ? "+p.created_at <= ?" : "p.created_at <= ?");
    c.values.emplace_back(*p.date_to);
  }
  if (p.captured_day) {
    std::string day(trim_ascii(*p.captured_day));
    if (!day.empty()) {
      c.add("substr(COALESCE(p.captured_at_exif, p.created_at), 1, 10) = ?");
      c.values.emplace_back(day);
    }
  }
  if (has_items(p.pick_status))
    c.add_list("COALESCE(p.pick_status, 'pending') IN (", *p.pick_status, ")");
  if (has_items(p.ratings)) {
    c.add_list("COALESCE(p.rating, 0) IN (", *p.ratings, ")");
  } else {
    if (p.min_rating) {
      c.add("COALESCE(p.rating, 0) >= ?");
      c.values.emplace_back(*p.min_rating);
    }
    if (p.max_rating) {
      c.add("COALESCE(p.rating, 0) <= ?");
      c.values.emplace_back(*p.max_rating);
    }
  }
  if (has_items(p.color_labels))
    c.add_list("COALESCE(p.color_label, 'none') IN (", *p.color_labels, ")");
  if (has_items(p.label_ids)) c.add_list("p.label_id IN (", *p.label_ids, ")");
  if (has_items(p.photo_ids)) c.add_list("p.id IN (", *p.photo_ids, ")");
  if (has_items(p.hashtag_ids)) {
    c.add_list("p.id IN (SELECT photo_id FROM photo_hashtags WHERE hashtag_id IN (", *p.hashtag_ids,
               ") GROUP BY photo_id HAVING COUNT(DISTINCT hashtag_id) = ?)");
    c.values.emplace_back(std::int64_t(p.hashtag_ids->size()));
  }
  // The tagged photos as a set: SQLite reads them alone (the count, a page of few), or, the
  // test kept from the photo's index (the unary plus), tests the photos in the gallery's order
  // against that set until the page is full (a page of many).
  if (has_items(p.tag_codes))
    c.add_list(std::string(forms.in_order ? "+" : "") +
                   "p.id IN (SELECT pt.photo_id FROM photo_tags pt INNER JOIN tags t ON "
                   "pt.tag_id = t.id WHERE t.code IN (",
               *p.tag_codes, "))");
  if (has_items(p.specialty_ids))
    c.add_list(narrower || forms.in_order ? "+s.specialty_id IN (" : "s.specialty_id IN (",
               *p.specialty_ids, ")");
  if (p.class_ids) {
    for (const std::string& id : *p.class_ids) {
      if (trim_ascii(id).empty()) continue;
      c.add(
          "EXISTS (SELECT 1 FROM json_each((CASE WHEN json_valid(s.class_ids) THEN "
          "s.class_ids ELSE '[]' END)) jc WHERE jc.value = ?)");
      c.values.emplace_back(id);
    }
  }
  if (p.exclude_demo.value_or(false)) c.add("COALESCE(pat.is_demo, 0) = 0");
  return c;
}

// Filters on a photo's marks, its session's speciality and classes and its patient's demo flag
// alone: the counts the catalogue keeps hold every column they test.
bool counted_by_kept_counts(const GallerySearchParams& p) {
  return !has_text(p) && !has_items(p.patient_ids) && !p.date_from && !p.date_to &&
         !(p.captured_day && !trim_ascii(*p.captured_day).empty()) && !has_items(p.photo_ids) &&
         !has_items(p.hashtag_ids) && !has_items(p.tag_codes);
}

// One tag or one hashtag, with or without specialities and the demo patients, and nothing else:
// counted from the counts kept per tag or hashtag, and a page newest first read off its order.
enum class OneLink { none, tag, hashtag };

OneLink one_link_alone(const GallerySearchParams& p, const Conditions& c) {
  const bool tag = has_items(p.tag_codes) && p.tag_codes->size() == 1;
  const bool hashtag = has_items(p.hashtag_ids) && p.hashtag_ids->size() == 1;
  // Both given add a condition each, which the size below leaves out.
  if (c.texts.size() !=
      5 + std::size_t(p.exclude_demo.value_or(false)) + std::size_t(has_items(p.specialty_ids)))
    return OneLink::none;
  return tag ? OneLink::tag : hashtag ? OneLink::hashtag : OneLink::none;
}

// Whether the catalogue keeps the counts such a search is counted from.
bool link_counts_kept(sql::Db& db, OneLink link, bool by_specialty, bool counts_kept) {
  Result<bool> kept = false;
  if (link == OneLink::tag)
    kept = by_specialty ? gallery_tag_specialty_counts_kept(db) : gallery_tag_counts_kept(db);
  else if (link == OneLink::hashtag)
    kept = by_specialty ? gallery_hashtag_specialty_counts_kept(db) : Result<bool>(counts_kept);
  return kept && *kept;
}

// A text, with or without the demo patients and specialities, and nothing else: counted as the
// photos of the patients it names, off the index of each session's live photos (no photo row
// read), plus the photos its file names alone match.
bool counted_by_text_parts(const GallerySearchParams& p, const Conditions& c) {
  return has_text(p) && c.texts.size() == 5 + std::size_t(p.exclude_demo.value_or(false)) +
                                              std::size_t(has_items(p.specialty_ids));
}

struct Counting {
  std::string sql;
  sql::Params values;
};

// A text alone (the demo patients and specialities aside) as two disjoint sets of photos, each
// a FROM and WHERE clause with its values: those of the patients it names, read from the
// patients (never from every photo), and those its file names alone match.
struct TextParts {
  std::string named;
  sql::Params named_values;
  std::string files;
  sql::Params files_values;
  std::string patients;  // the patients named, under pat, for counts kept per patient
  // The photos of the patients named newest first, off the order kept per patient: only the
  // page's rows are looked up, in that order, until the page is full.
  std::string kept_order;
  sql::Params kept_order_values;
  bool per_patient = true;  // those counts serve: no filter on the sessions

  sql::Params values() const {
    sql::Params out = named_values;
    out.insert(out.end(), files_values.begin(), files_values.end());
    return out;
  }
};

TextParts text_parts(const GallerySearchParams& p, const SearchForms& forms) {
  const std::string text(trim_ascii(*p.search_text));
  const std::string pattern = like_pattern(text);
  const bool indexed = forms.filename_index && characters(text) >= 3;
  const std::string demo =
      p.exclude_demo.value_or(false) ? " AND COALESCE(pat.is_demo, 0) = 0" : "";
  const std::string live =
      " WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS NULL AND "
      "COALESCE(s.title, '') NOT IN ('Planches patient', 'Planches exportées')" +
      demo;
  NameMatch named = named_patients(text, forms, "pat.");
  TextParts out;
  Conditions sessions;
  if (has_items(p.specialty_ids)) {
    // Tested on the sessions of the patients named, never their lead.
    sessions.add_list("+s.specialty_id IN (", *p.specialty_ids, ")");
    out.per_patient = false;
  }
  const std::string on_sessions = sessions.texts.empty() ? "" : " AND " + sessions.where();
  out.named_values = sessions.values;
  out.files_values = sessions.values;
  // CROSS JOIN keeps SQLite's join order.
  out.named =
      " FROM patients pat CROSS JOIN sessions s ON s.patient_id = pat.id CROSS JOIN "
      "photos p ON p.session_id = s.id" +
      live + on_sessions + " AND " + named.test + " IS TRUE";
  out.patients = " WHERE pat.deleted_at IS NULL" + demo + " AND " + named.test + " IS TRUE";
  // The speciality kept beside each photo only narrows what is read: the session decides.
  Conditions kept_specialty;
  if (has_items(p.specialty_ids))
    kept_specialty.add_list(" AND o.specialty_id IN (", *p.specialty_ids, ")");
  const NameMatch on_rows = named_patients(text, SearchForms{}, "pat.");
  out.kept_order =
      " FROM (SELECT o.k, o.photo_id FROM gallery_patient_order o WHERE o.patient_id IN (SELECT "
      "pat.id FROM patients pat" +
      out.patients + ")" + kept_specialty.where() +
      " GROUP BY o.k, o.photo_id HAVING SUM(o.n) > 0 ORDER BY o.k DESC, o.photo_id ASC) o "
      "CROSS JOIN photos p ON p.id = o.photo_id CROSS JOIN sessions s ON s.id = p.session_id "
      "CROSS JOIN patients pat ON pat.id = s.patient_id" +
      live + on_sessions + " AND " + on_rows.test + " IS TRUE";
  out.kept_order_values = named.values;
  for (const sql::Params* list : std::initializer_list<const sql::Params*>{
           &kept_specialty.values, &sessions.values, &on_rows.values})
    out.kept_order_values.insert(out.kept_order_values.end(), list->begin(), list->end());
  for (auto& v : named.values) out.named_values.push_back(std::move(v));
  // The file names' photos leave out the patients named, tested on their own rows.
  out.files =
      " FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients "
      "pat ON s.patient_id = pat.id" +
      live + on_sessions +
      (indexed ? " AND p.id IN (" + trigram_ids("photo_filename_search") + ")" : "") +
      " AND p.original_filename LIKE ? ESCAPE '\\' AND " +
      named_patients(text, SearchForms{}, "pat.").test + " IS NOT TRUE";
  if (indexed) out.files_values.emplace_back(trigram_phrase(text));
  for (int i = 0; i < 3; ++i) out.files_values.emplace_back(pattern);
  return out;
}

// Counted as the photos of the patients named plus those of the file names: the first off the
// counts kept per patient when the catalogue keeps them, else off the index of each session's
// live photos (no photo row read).
Counting text_parts_count(const TextParts& parts, bool per_patient) {
  Counting out;
  out.sql = "SELECT " +
            (per_patient ? "(SELECT COALESCE(SUM(k.n), 0) FROM patients pat CROSS JOIN "
                           "gallery_patient_counts k ON k.patient_id = pat.id" +
                               parts.patients + ")"
                         : "(SELECT COUNT(*)" + parts.named + ")") +
            " + (SELECT COUNT(*)" + parts.files + ")";
  out.values = parts.values();
  return out;
}

// The test of the tag or hashtag asked for on a kept table's column of that id, and its value.
Counting link_test(const GallerySearchParams& p, OneLink link, const std::string& column) {
  if (link == OneLink::tag)
    return {column + " = (SELECT id FROM tags WHERE code = ?)", {sql::Value(p.tag_codes->front())}};
  return {column + " = ?", {sql::Value(p.hashtag_ids->front())}};
}

Counting link_count(const GallerySearchParams& p, OneLink link) {
  const bool by_specialty = has_items(p.specialty_ids);
  const bool tag = link == OneLink::tag;
  const char* table =
      by_specialty ? (tag ? "gallery_tag_specialty_counts" : "gallery_hashtag_specialty_counts")
                   : (tag ? "gallery_tag_counts" : "gallery_hashtag_counts");
  Counting out = link_test(p, link, tag ? "tag_id" : "hashtag_id");
  out.sql = std::string("SELECT COALESCE(SUM(n), 0) FROM ") + table + " WHERE " + out.sql;
  if (by_specialty) {
    out.sql += " AND specialty_id IN (" + placeholders(p.specialty_ids->size()) + ")";
    for (const std::string& id : *p.specialty_ids) out.values.emplace_back(id);
  }
  if (p.exclude_demo.value_or(false)) out.sql += " AND COALESCE(is_demo, 0) = 0";
  return out;
}

// The count of such a search over the kept counts, seen under the names of the photo, its
// session and its patient; the four conditions that always apply are those of the counts.
std::string kept_count_sql(const Conditions& c) {
  std::string sql =
      "SELECT COALESCE(SUM(p.n), 0) FROM gallery_stat_counts p INNER JOIN gallery_stat_counts s "
      "ON s.rowid = p.rowid INNER JOIN gallery_stat_counts pat ON pat.rowid = p.rowid WHERE 1";
  for (std::size_t i = 4; i < c.texts.size(); ++i) sql += " AND " + c.texts[i];
  return sql;
}

const char* sort_key(const std::optional<std::string>& sort_by) {
  if (sort_by == "patient") return "patient_name";
  if (sort_by == "rating") return "COALESCE(p.rating, 0)";
  return "captured_at";
}

// The same key written over the tables, for a statement without the page's select list.
const char* sort_expression(const std::optional<std::string>& sort_by) {
  if (sort_by == "patient") return "pat.nom || ' ' || pat.prenom";
  if (sort_by == "rating") return "COALESCE(p.rating, 0)";
  return "COALESCE(p.captured_at_exif, p.created_at, '')";
}

std::string debug_bool(const std::optional<bool>& b) {
  if (!b) return "None";
  return *b ? "Some(true)" : "Some(false)";
}

// Reads the size of the page's photos that lack it from their original file's header and
// stores it; a file that cannot be read leaves the photo as it is. RAW files are skipped: the
// search does not wait on the RAW decoder program.
void fill_original_dimensions(sql::Db& db, std::vector<GalleryPhoto>& photos) {
  for (GalleryPhoto& g : photos) {
    if (g.original_width || !g.raw_path || g.raw_path->empty()) continue;
    const std::filesystem::path path(*g.raw_path);
    if (imaging::is_raw_extension(path)) continue;
    auto size = imaging::read_image_dimensions(path);
    if (!size || !std::in_range<std::int32_t>(size->first) ||
        !std::in_range<std::int32_t>(size->second))
      continue;
    const auto w = std::int32_t(size->first), h = std::int32_t(size->second);
    auto stored = db.execute(
        "UPDATE photos SET original_width = ?, original_height = ? WHERE id = ?", {w, h, g.id});
    if (!stored)
      ZV_DEBUG(kGalleryLog, "[gallery_search] dimensions non enregistrées: {}", stored.error());
    g.original_width = w;
    g.original_height = h;
  }
}

// What one search is read with, worked out once from its parameters and the catalogue's indexes.
struct SearchPlan {
  explicit SearchPlan(const GallerySearchParams& p) : params(p) {}

  const GallerySearchParams& params;
  std::int32_t limit = 0;
  std::int32_t offset = 0;
  const char* key = nullptr;
  const char* direction = nullptr;
  SearchForms forms;
  bool counts_kept = false;
  Conditions c;
  OneLink link = OneLink::none;
  std::string where;
  std::optional<TextParts> text_alone;
  bool dated = false;
  bool newest_first = false;
};

struct PageQuery {
  std::string sql;
  sql::Params values;
};

// A catalogue whose index could not be made at opening is searched without it; either index is
// read through its table of rows.
SearchForms search_forms(sql::Db& db) {
  auto in_file = [&](const char* names, std::int64_t n) {
    auto found = db.query_value<std::int64_t>(
        std::string("SELECT COUNT(*) FROM sqlite_master WHERE name IN (") + names + ")");
    return found && *found == n;
  };
  const bool indexed = in_file("'photo_filename_search', 'photo_filename_search_content'", 2);
  // The names' index serves only with both its triggers: a patient written without them is
  // missing from it.
  auto names_kept = text_search_kept(db, "patient_name_search");
  return {indexed, names_kept && *names_kept && in_file("'patient_name_search_content'", 1), false};
}

SearchPlan plan_search(sql::Db& db, const GallerySearchParams& params) {
  SearchPlan s{params};
  // The page cap holds both ways: SQLite reads a negative LIMIT as "no limit".
  s.limit = std::clamp(params.limit.value_or(kDefaultPage), 0, kMaxPage);
  s.offset = std::max(params.offset.value_or(0), 0);
  s.key = sort_key(params.sort_by);
  s.direction = params.sort_order == "asc" ? "ASC" : "DESC";
  s.forms = search_forms(db);
  fold_grown_gallery_counts(db);
  auto kept = gallery_counts_kept(db);
  s.counts_kept = kept && *kept;
  s.c = build_conditions(params, s.forms);
  s.link = one_link_alone(params, s.c);
  s.where = s.c.where();
  if (counted_by_text_parts(params, s.c)) s.text_alone = text_parts(params, s.forms);
  s.dated = params.date_from || params.date_to;
  s.newest_first =
      s.key == std::string_view("captured_at") && s.direction == std::string_view("DESC");
  return s;
}

// Every join is on a primary key and every filter on several rows is a sub-select, so a photo
// comes out once: no DISTINCT, which would build every row before the LIMIT.
std::string count_sql(const SearchPlan& s) {
  return "SELECT COUNT(*) FROM photos p INNER JOIN sessions s ON p.session_id = s.id "
         "INNER JOIN patients pat ON s.patient_id = pat.id WHERE " +
         s.where;
}

std::string order_tail(const SearchPlan& s) {
  return std::string(" ") + s.direction + ", p.id ASC";
}

// The page's photos are chosen over the narrow rows alone, and only those few get the wide select
// list (labels, steps, hashtags): sorting every match with it built costs more than the search.
std::string page_of(const SearchPlan& s, const std::string& chosen) {
  return std::string("SELECT ") + kGalleryPhotoColumns +
         " FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat "
         "ON s.patient_id = pat.id LEFT JOIN custom_labels cl ON p.label_id = cl.id LEFT JOIN "
         "shooting_scenario_steps st ON st.id = p.scenario_step_id WHERE p.rowid IN (" +
         chosen + ") ORDER BY " + s.key + order_tail(s);
}

// `sorted`: the matches are read off the filters' indexes and sorted, never found by walking the
// gallery's order (the unary plus keeps its index from serving the order).
std::string page_sql(const SearchPlan& s, const std::string& conditions, bool sorted) {
  return page_of(
      s,
      "SELECT p.rowid FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN "
      "patients pat ON s.patient_id = pat.id WHERE " +
          conditions + " ORDER BY " + (sorted ? "+" : "") + sort_expression(s.params.sort_by) +
          order_tail(s) + " LIMIT ? OFFSET ?");
}

// The sort key and the id after a chosen rowid, for the unions below.
std::string chosen_columns(const SearchPlan& s) {
  return std::string(", ") + sort_expression(s.params.sort_by) + ", p.id";
}

void log_search(const SearchPlan& s) {
  ZV_INFO(kGalleryLog, "[gallery_search] exclude_demo={}, conditions count={}",
          debug_bool(s.params.exclude_demo), s.c.texts.size());
  ZV_INFO(kGalleryLog, "[gallery_search] WHERE clause: {}", s.where);
  ZV_INFO(kGalleryLog, "[gallery_search] count_sql: {}", count_sql(s));
}

Result<std::int32_t> count_matches(sql::Db& db, const SearchPlan& s) {
  const GallerySearchParams& params = s.params;
  Counting counting{count_sql(s), s.c.values};
  if (s.counts_kept && counted_by_kept_counts(params))
    counting.sql = kept_count_sql(s.c);
  else if (link_counts_kept(db, s.link, has_items(params.specialty_ids), s.counts_kept))
    counting = link_count(params, s.link);
  else if (s.text_alone) {
    auto per_patient = gallery_patient_counts_kept(db);
    counting =
        text_parts_count(*s.text_alone, s.text_alone->per_patient && per_patient && *per_patient);
  }
  auto st = db.prepare(counting.sql);
  if (!st) return fail("Erreur préparation count: " + st.error());
  auto counted = [&]() -> Result<std::int32_t> {
    ZV_TRY_VOID(st->bind_all(counting.values));
    ZV_TRY(bool has_row, st->step());
    if (!has_row) return fail(sql::kNoRows);
    return st->row().get<std::int32_t>(0);
  }();
  if (!counted) return fail("Erreur count: " + counted.error());
  return *counted;
}

// A range of dates is read off its index and sorted unless it holds so many photos that the
// gallery's order finds the page sooner (see `in_order_page`): SQLite may walk that order from
// today back to a month years ago.
PageQuery first_page(const SearchPlan& s) {
  if (!s.text_alone) return {page_sql(s, s.where, s.dated), s.c.values};
  // A text alone whose matches are few for the page: read from the patients it names, each photo
  // once, and from its file names, rather than as a set of photos looked up again.
  const std::string chosen = chosen_columns(s);
  return {page_of(s, "SELECT r FROM (SELECT p.rowid AS r" + chosen + s.text_alone->named +
                         " UNION ALL SELECT p.rowid" + chosen + s.text_alone->files +
                         " ORDER BY 2 " + s.direction + ", 3 ASC LIMIT ? OFFSET ?)"),
          s.text_alone->values()};
}

// One tag or hashtag, newest first: its photos in that order off the index of its kept order,
// each tested (live, speciality, demo) until the page is full.
std::optional<PageQuery> link_page(sql::Db& db, const SearchPlan& s) {
  if (!s.newest_first || s.link == OneLink::none) return std::nullopt;
  const bool tag = s.link == OneLink::tag;
  auto order = tag ? gallery_tag_order_kept(db) : gallery_hashtag_order_kept(db);
  if (!order || !*order) return std::nullopt;
  GallerySearchParams unlinked = s.params;
  unlinked.tag_codes.reset();
  unlinked.hashtag_ids.reset();
  // Tested on the photo's session, never leading from the speciality's index.
  SearchForms tested = s.forms;
  tested.in_order = true;
  const Conditions live = build_conditions(unlinked, tested);
  const Counting linked = link_test(s.params, s.link, tag ? "o.tag_id" : "o.hashtag_id");
  PageQuery q;
  q.sql = page_of(
      s, std::string("SELECT p.rowid FROM photos p WHERE p.id IN (SELECT o.photo_id FROM ") +
             (tag ? "gallery_tag_order" : "gallery_hashtag_order") + " o WHERE " + linked.sql +
             " AND EXISTS (SELECT 1 FROM photos p INNER JOIN sessions s ON p.session_id = s.id "
             "INNER JOIN patients pat ON s.patient_id = pat.id WHERE p.id = o.photo_id AND " +
             live.where() +
             ") GROUP BY o.k, o.photo_id HAVING SUM(o.n) > 0 ORDER BY o.k DESC, o.photo_id ASC "
             "LIMIT ? OFFSET ?)");
  q.values = linked.values;
  q.values.insert(q.values.end(), live.values.begin(), live.values.end());
  return q;
}

// A text, tags, a speciality or dates that many photos match: the page reads the photos in the
// order of their index, about (offset + limit) * live / total of them, rather than every match.
// With tags alone, a photo passed over costs only its index entry tested against the tagged set,
// about a twentieth of a match looked up with its session and patient; a text or a speciality
// needs the session, a date the photo's row.
std::optional<PageQuery> in_order_page(sql::Db& db, const SearchPlan& s, std::int32_t total) {
  const GallerySearchParams& params = s.params;
  if (!(has_text(params) || has_items(params.tag_codes) || has_items(params.specialty_ids) ||
        s.dated) ||
      !s.newest_first || !s.counts_kept)
    return std::nullopt;
  auto live = db.query_value<std::int64_t>("SELECT COALESCE(SUM(n), 0) FROM gallery_stat_counts");
  // A speciality is tested on the photo's session, as a text is; a date on the photo's row.
  const std::int64_t per_match =
      has_text(params) || has_items(params.specialty_ids) || s.dated ? 1 : 20;
  if (!live ||
      (std::int64_t(s.offset) + s.limit + 1) * *live > per_match * std::int64_t(total) * total)
    return std::nullopt;
  SearchForms forms = s.forms;
  forms.in_order = true;
  Conditions in_order = build_conditions(params, forms);
  return PageQuery{page_sql(s, in_order.where(), false), std::move(in_order.values)};
}

// A page that holds a fifth of the matches or more reads most of them either way, and then the
// photo rows straight from the sessions cost less than the order's rows looked up again (and its
// statement, longer to prepare). Otherwise the photos of the patients named, newest first, up to
// the page's end, merged with those of the file names: the page no longer reads and sorts every
// photo of those patients.
std::optional<PageQuery> kept_order_page(sql::Db& db, const SearchPlan& s, std::int32_t total) {
  const bool few_for_page = 5 * (std::int64_t(s.offset) + s.limit) <= std::int64_t(total);
  if (!s.text_alone || !s.newest_first || !few_for_page) return std::nullopt;
  auto patient_order = gallery_patient_order_kept(db);
  if (!patient_order || !*patient_order) return std::nullopt;
  const std::string chosen = chosen_columns(s);
  PageQuery q;
  q.sql = page_of(s, "SELECT r FROM (SELECT * FROM (SELECT p.rowid AS r" + chosen +
                         s.text_alone->kept_order + " LIMIT ?) UNION ALL SELECT p.rowid" + chosen +
                         s.text_alone->files + " ORDER BY 2 DESC, 3 ASC LIMIT ? OFFSET ?)");
  q.values = s.text_alone->kept_order_values;
  q.values.emplace_back(std::int64_t(s.offset) + s.limit);
  q.values.insert(q.values.end(), s.text_alone->files_values.begin(),
                  s.text_alone->files_values.end());
  return q;
}

// The cheapest statement for the page among those above, the later ones taking precedence.
PageQuery choose_page(sql::Db& db, const SearchPlan& s, std::int32_t total) {
  PageQuery page = first_page(s);
  bool in_order = s.forms.in_order;
  if (auto linked = link_page(db, s))
    page = std::move(*linked);
  else if (auto ordered = in_order_page(db, s, total)) {
    page = std::move(*ordered);
    in_order = true;
  }
  if (!in_order)
    if (auto kept = kept_order_page(db, s, total)) page = std::move(*kept);
  return page;
}

Result<std::vector<GalleryPhoto>> read_page(const host::App& app, sql::Db& db,
                                            const std::filesystem::path& root, PageQuery page,
                                            const SearchPlan& s) {
  std::vector<GalleryPhoto> photos;
  auto st = db.prepare(page.sql);
  if (!st) return fail("Erreur préparation SQL: " + st.error());
  page.values.emplace_back(s.limit);
  page.values.emplace_back(s.offset);
  if (auto bound = st->bind_all(page.values); !bound)
    return fail("Erreur query_map: " + bound.error());
  while (true) {
    auto has_row = st->step();
    if (!has_row) return fail("Erreur collect: " + has_row.error());
    if (!*has_row) break;
    auto photo = GalleryPhoto::from_row(st->row(), root, app);
    if (!photo) return fail("Erreur collect: " + photo.error());
    photos.push_back(std::move(photo).value());
  }
  return photos;
}

ordered_json page_json(const std::vector<GalleryPhoto>& photos, std::int32_t total,
                       std::int32_t offset) {
  ordered_json list = ordered_json::array();
  for (const GalleryPhoto& g : photos) list.push_back(g.to_json());
  const bool has_more = std::int64_t(photos.size()) + offset < std::int64_t(total);
  ordered_json out = ordered_json::object();
  out["photos"] = std::move(list);
  out["totalCount"] = total;
  out["hasMore"] = has_more;
  return out;
}

}  // namespace

Result<ordered_json> gallery_search(const host::App& app, CatalogState& state,
                                    const GallerySearchParams& params) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  CatalogManager& m = **guard;
  const SearchPlan plan = plan_search(m.conn, params);
  log_search(plan);
  ZV_TRY(const std::int32_t total, count_matches(m.conn, plan));
  ZV_TRY(std::vector<GalleryPhoto> photos,
         read_page(app, m.conn, m.config.root_path, choose_page(m.conn, plan, total), plan));
  fill_original_dimensions(m.conn, photos);
  return page_json(photos, total, plan.offset);
}

}  // namespace zv::catalog
