// The practice's speciality list and the sessions filed under each speciality.
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <initializer_list>
#include <latch>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "row_json.h"
#include "zelvio/catalog/patients/disciplines.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/session_photo_stats.h"
#include "zelvio/core/uuid.h"
#include "zelvio/settings/perf_trace.h"

namespace zv::catalog {

namespace {

constexpr const char* kLabelEmpty = "Le nom de la spécialité ne peut pas être vide";
constexpr const char* kLabelTaken = "Une spécialité avec ce nom existe déjà";

bool color_accepted(const std::string& color) { return color.size() == 7 && color[0] == '#'; }

// How many rows of `table` name the speciality; a failed count counts as none.
std::int64_t count_naming(sql::Db& db, const char* table, const std::string& id) {
  return db
      .query_value<std::int64_t>(
          std::string("SELECT COUNT(*) FROM ") + table + " WHERE specialty_id = ?1", {id})
      .value_or(0);
}

// The first archived speciality (in the order SQLite gives) whose label folds as `label`.
std::optional<std::string> archived_match(sql::Db& db, const std::string& label) {
  auto st = db.prepare(
      "SELECT id, label FROM specialities WHERE deleted_at IS NULL AND "
      "is_archived <> 0");
  if (!st) return std::nullopt;
  const std::string folded = fold_name(label);
  while (true) {
    auto has_row = st->step();
    if (!has_row || !*has_row) return std::nullopt;
    auto id = st->row().get<std::string>(0);
    auto row_label = st->row().get<std::string>(1);
    if (id && row_label && fold_name(*row_label) == folded) return *id;
  }
}

Result<json> read_speciality_list_row(const sql::Row& r) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto label, r.get<std::string>(1));
  ZV_TRY(auto color, r.get<std::string>(2));
  ZV_TRY(auto sort_order, r.get<std::int64_t>(3));
  ZV_TRY(bool archived, r.get<bool>(4));
  ZV_TRY(auto created_at, r.get<std::string>(5));
  ZV_TRY(auto updated_at, r.get<std::string>(6));
  ZV_TRY(auto patients, r.get<std::int64_t>(7));
  ZV_TRY(auto sessions, r.get<std::int64_t>(8));
  ZV_TRY(auto favorites, r.get<std::int64_t>(9));
  return json{{"id", id},
              {"label", label},
              {"color", color},
              {"sortOrder", sort_order},
              {"isArchived", archived},
              {"createdAt", created_at},
              {"updatedAt", updated_at},
              {"patientCount", patients},
              {"sessionCount", sessions},
              {"favoriteCount", favorites}};
}

Result<json> read_created_speciality(sql::Db& db, const std::string& id, bool revived) {
  return db.query_row(
      "SELECT id, label, color, sort_order, is_archived, created_at, updated_at, 0, 0, 0 "
      "FROM specialities WHERE id = ?1",
      {id}, [&](const sql::Row& r) -> Result<json> {
        ZV_TRY(json o, read_speciality_list_row(r));
        o["revived"] = revived;
        return o;
      });
}

Result<json> read_speciality_session_row(const sql::Row& r) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto title, r.get<std::optional<std::string>>(1));
  ZV_TRY(auto captured_at, r.get<std::string>(2));
  ZV_TRY(auto created_at, r.get<std::string>(3));
  ZV_TRY(auto specialty_id, r.get<std::optional<std::string>>(4));
  ZV_TRY(auto patient_id, r.get<std::string>(5));
  ZV_TRY(auto nom, r.get<std::string>(6));
  ZV_TRY(auto prenom, r.get<std::string>(7));
  ZV_TRY(auto date_naissance, r.get<std::optional<std::string>>(8));
  ZV_TRY(auto photos, r.get<std::int64_t>(9));
  ZV_TRY(auto sessions, r.get<std::int64_t>(10));
  ZV_TRY(auto last_photo_at, r.get<std::optional<std::string>>(11));
  ZV_TRY(auto scenario_id, r.get<std::optional<std::string>>(12));
  // Members moved in, in the object's own (byte) order: a list of every session builds tens of
  // thousands of these, and the braced form copies each value and searches the map for each key.
  json row = json::object();
  auto& o = row.get_ref<json::object_t&>();
  auto put = [&o](const char* key, json value) { o.emplace_hint(o.end(), key, std::move(value)); };
  put("capturedAt", std::move(captured_at));
  put("createdAt", std::move(created_at));
  put("id", std::move(id));
  put("lastPhotoAt", opt_json<json>(last_photo_at));
  put("patientDateNaissance", opt_json<json>(date_naissance));
  put("patientId", std::move(patient_id));
  put("patientNom", std::move(nom));
  put("patientPrenom", std::move(prenom));
  put("photosCount", photos);
  put("scenarioId", opt_json<json>(scenario_id));
  put("sessionsCount", sessions);
  put("specialtyId", opt_json<json>(specialty_id));
  put("title", opt_json<json>(title));
  return row;
}

// Reads every row of a prepared statement; a row failure answers its text.
template <class Read>
Result<json> read_all(sql::Stmt& st, Read read) {
  json out = json::array();
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) return out;
    ZV_TRY(json row, read(st.row()));
    out.push_back(std::move(row));
  }
}

// ---- the list of a speciality's sessions written straight as its JSON text ----

// The names the row errors give, as the grouped statement of query_sessions_by_specialty names
// its columns: the text is written from another statement, and its failures read the same.
constexpr const char* kEntryColumnNames[] = {
    "id",
    "title",
    "captured_at",
    "created_at",
    "specialty_id",
    "id",
    "nom",
    "prenom",
    "date_naissance",
    "COUNT(ph.session_id)",
    "0",
    "MAX(COALESCE(ph.captured_at_exif, ph.created_at))",
    "(SELECT sc.id FROM shooting_scenarios sc WHERE sc.id = s.scenario_id)"};

Err entry_type_error(int column, int sqlite_type) {
  const char* type = sqlite_type == SQLITE_INTEGER ? "Integer"
                     : sqlite_type == SQLITE_FLOAT ? "Real"
                     : sqlite_type == SQLITE_BLOB  ? "Blob"
                     : sqlite_type == SQLITE_NULL  ? "Null"
                                                   : "Text";
  return fail(std::string("Invalid column type ") + type + " at index: " + std::to_string(column) +
              ", name: " + kEntryColumnNames[column]);
}

// The length of the UTF-8 sequence that starts at s[i] when it is well formed (no overlong
// form, surrogate or code point past U+10FFFF), else 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && static_cast<unsigned char>(s[k]) >= lo &&
           static_cast<unsigned char>(s[k]) <= hi;
  };
  auto tail = [&](std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < i + n; ++k)
      if (!in(k, 0x80, 0xBF)) return false;
    return true;
  };
  const unsigned c = static_cast<unsigned char>(s[i]);
  if (c >= 0xC2 && c <= 0xDF) return tail(i + 1, 2) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(i + 1, lo, hi) && tail(i + 2, 3) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(i + 1, lo, hi) && tail(i + 2, 4) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t kept = 0;  // bytes before this one not yet written
  for (std::size_t i = 0; i < s.size();) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s, kept, i - kept);
    // The short escapes json writes, else the code in hexadecimal.
    static constexpr std::string_view kShort = "\"\\\b\t\n\f\r", kLetter = "\"\\btnfr";
    out += '\\';
    if (const std::size_t k = kShort.find(char(c)); k != std::string_view::npos) {
      out += kLetter[k];
    } else {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    kept = ++i;
  }
  out.append(s, kept, std::string_view::npos);
  out += '"';
  return true;
}

namespace {

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// Room for `bytes` in `out`; a long text's room in huge pages where the system has them, so
// that filling it costs a few page faults rather than one per 4 KiB.
void make_room(std::string& out, std::size_t bytes) {
  out.reserve(bytes);
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(out.data()) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(out.data()) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// A column's text, read through its value: one call that takes the connection's mutex per
// column instead of three.
std::string_view value_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(p ? p : "", std::size_t(sqlite3_value_bytes(v)));
}

// A text column of the current row; fails as Row::get does for a value of another type.
Result<std::optional<std::string_view>> text_column(sqlite3_stmt* st, int i, int named,
                                                    bool nullable) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL && nullable) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) return entry_type_error(named, type);
  return std::optional<std::string_view>(value_text(v));
}

// The greatest of the photo times of one session as SQL's MAX takes it: numbers before texts
// (bytes compared, a prefix first) before blobs; the first of equal values is kept.
struct LatestTime {
  int type = SQLITE_NULL;  // of the greatest so far
  std::string text;
  double number = 0;

  void add(sqlite3_value* value) {
    const int t = sqlite3_value_type(value);
    if (t == SQLITE_NULL) return;
    auto rank = [](int type) {
      return type == SQLITE_NULL ? 0 : type == SQLITE_TEXT ? 2 : type == SQLITE_BLOB ? 3 : 1;
    };
    if (rank(t) < rank(type)) return;
    if (t == SQLITE_TEXT) {
      const std::string_view v = value_text(value);
      if (type == SQLITE_TEXT && v <= std::string_view(text)) return;
      text.assign(v);
    } else if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
      const double v = sqlite3_value_double(value);
      if (rank(type) == 1 && v <= number) return;
      number = v;
    } else if (type == SQLITE_BLOB) {
      return;  // a blob makes the row fail whichever blob it is
    }
    type = t;
  }
};

// One session as it is read from its rows (one per live photo, or one without a photo).
struct SessionRows {
  std::int64_t rowid = 0;
  std::int64_t photos = 0;
  LatestTime latest;
};

// The rows of one statement written as SpecialitySessionEntry objects. The patient's count of
// sessions of the same speciality is known only once every row is read: each entry is written
// up to it, and the counts are put in place when the whole text is put together.
class EntryWriter {
 public:
  // Reads the first row of a session: every column but the photo's.
  Status start(sqlite3_stmt* st) {
    ZV_TRY(auto id, text_column(st, 1, 0, false));
    ZV_TRY(auto title, text_column(st, 2, 1, true));
    ZV_TRY(auto captured_at, text_column(st, 3, 2, false));
    ZV_TRY(auto created_at, text_column(st, 4, 3, false));
    ZV_TRY(auto specialty, text_column(st, 5, 4, true));
    ZV_TRY(auto patient, text_column(st, 6, 5, false));
    ZV_TRY(auto nom, text_column(st, 7, 6, false));
    ZV_TRY(auto prenom, text_column(st, 8, 7, false));
    ZV_TRY(auto naissance, text_column(st, 9, 8, true));
    // The scenario's column comes after the latest time's, whose type is known at the end.
    auto scenario = text_column(st, 12, 12, true);
    scenario_error_ = scenario ? std::nullopt : std::optional<std::string>(scenario.error());
    // What comes before the latest time goes out at once; the rest waits for the session's
    // last row, which gives the photo count and that time.
    ok_ = true;
    text_ += entries_.empty() ? "{" : ",{";
    put(text_,
        {{"\"capturedAt\":", captured_at}, {",\"createdAt\":", created_at}, {",\"id\":", id}});
    mid_.clear();
    put(mid_, {{",\"patientDateNaissance\":", naissance},
               {",\"patientId\":", patient},
               {",\"patientNom\":", nom},
               {",\"patientPrenom\":", prenom}});
    scenario_.clear();
    put(scenario_, {{",\"scenarioId\":", scenario ? *scenario : std::nullopt}});
    tail_.clear();
    put(tail_, {{",\"specialtyId\":", specialty}, {",\"title\":", title}});
    tail_ += '}';
    // The patient by its row (its id's stand-in: one id a row) and the speciality by its place
    // among the few seen, compared as SQLite compares them (bytes).
    patient_ = sqlite3_column_int64(st, 13);
    unfiled_ = !specialty;
    if (unfiled_) return {};
    std::size_t k = 0;
    while (k < specialities_.size() && specialities_[k] != *specialty) ++k;
    if (k == specialities_.size()) specialities_.emplace_back(*specialty);
    speciality_ = std::uint32_t(k);
    return {};
  }

  // Writes the session read since start(); false when one of its texts is not UTF-8.
  Result<bool> finish(const SessionRows& s) {
    if (s.latest.type != SQLITE_NULL && s.latest.type != SQLITE_TEXT)
      return entry_type_error(11, s.latest.type);
    if (scenario_error_) return fail(*scenario_error_);
    // Counted by its speciality, which the row must have (the statement keeps no other).
    if (unfiled_) return entry_type_error(4, SQLITE_NULL);
    if (!ok_) return false;
    text_ += ",\"lastPhotoAt\":";
    if (s.latest.type == SQLITE_NULL)
      text_ += "null";
    else if (!append_json_string(text_, s.latest.text))
      return false;
    text_ += mid_;
    text_ += ",\"photosCount\":";
    append_int(text_, s.photos);
    text_ += scenario_;
    text_ += ",\"sessionsCount\":";
    entries_.push_back({patient_, speciality_, text_.size()});
    text_ += tail_;
    return true;
  }

  // Room for about `bytes` of text, so that a long piece is not moved as it grows.
  void reserve(std::size_t bytes) { make_room(text_, bytes); }

  struct Entry {
    std::int64_t patient;
    std::uint32_t speciality;  // among the piece's specialities
    std::size_t count_at;      // where its count goes in the piece's text
  };
  // The entries written, their counts still to be put in.
  struct Piece {
    std::string text;
    std::vector<Entry> entries;
    std::vector<std::string> specialities;
  };
  Piece release() { return Piece{std::move(text_), std::move(entries_), std::move(specialities_)}; }

  // The whole array of the pieces, in their order.
  static std::string join(std::vector<Piece>& pieces) {
    // Each entry's count: the entries of its patient and speciality, found as one run once
    // sorted by them. The specialities are numbered across the pieces first.
    struct Key {
      std::int64_t patient;
      std::uint32_t speciality;
      std::uint32_t at;  // among every piece's entries
    };
    std::vector<std::string_view> specialities;
    std::vector<Key> keys;
    std::size_t total = 2;
    for (Piece& p : pieces) {
      std::vector<std::uint32_t> global(p.specialities.size());
      for (std::size_t k = 0; k < p.specialities.size(); ++k) {
        std::size_t g = 0;
        while (g < specialities.size() && specialities[g] != p.specialities[k]) ++g;
        if (g == specialities.size()) specialities.emplace_back(p.specialities[k]);
        global[k] = std::uint32_t(g);
      }
      for (const Entry& e : p.entries)
        keys.push_back({e.patient, global[e.speciality], std::uint32_t(keys.size())});
      total += p.text.size() + 1;
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      return std::tie(a.patient, a.speciality) < std::tie(b.patient, b.speciality);
    });
    std::vector<std::int64_t> counts(keys.size());
    for (std::size_t i = 0, end = 0; i < keys.size(); i = end) {
      while (end < keys.size() && keys[end].patient == keys[i].patient &&
             keys[end].speciality == keys[i].speciality)
        ++end;
      for (std::size_t j = i; j < end; ++j) counts[keys[j].at] = std::int64_t(end - i);
    }
    std::string out;
    make_room(out, total + 8 * keys.size());
    out += '[';
    std::size_t at = 0;
    for (Piece& p : pieces) {
      if (p.entries.empty()) continue;
      if (at > 0) out += ',';
      std::size_t from = 0;
      for (const Entry& e : p.entries) {
        out.append(p.text, from, e.count_at - from);
        append_int(out, counts[at++]);
        from = e.count_at;
      }
      out.append(p.text, from, std::string::npos);
      std::string().swap(p.text);  // given back before the next piece's copy
    }
    out += ']';
    return out;
  }

 private:
  // Members, each its key (with the comma before it) and a text or null.
  void put(std::string& out,
           std::initializer_list<std::pair<const char*, std::optional<std::string_view>>> members) {
    for (const auto& [key, v] : members) {
      out += key;
      if (!v)
        out += "null";
      else if (!append_json_string(out, *v))
        ok_ = false;
    }
  }

  std::string text_, mid_, scenario_, tail_;
  std::optional<std::string> scenario_error_;
  bool ok_ = true;
  bool unfiled_ = false;
  std::int64_t patient_ = 0;
  std::uint32_t speciality_ = 0;
  std::vector<std::string> specialities_;
  std::vector<Entry> entries_;
};

// The statement of the list (or of one piece of its order, between the times bound to ?2, ?3
// and ?4, ?5, both of (created_at, captured_at)), read in the list's order off the
// speciality's index, with no grouping and no sort: one row per session with its kept photo
// figures, or, when they are not kept, one row per live photo (one without a photo), a
// session's rows together, its figures taken as they pass. The scenario is joined on its
// primary key, so it matches one row at most, as the lookup did.
std::string entries_sql(bool kept, bool one_speciality, bool below, bool above) {
  std::string sql =
      "SELECT s.rowid, s.id, s.title, s.captured_at, s.created_at, s.specialty_id, p.id, p.nom, "
      "p.prenom, p.date_naissance, ";
  sql += kept ? "st.photos, st.latest, "
              : "ph.session_id, COALESCE(ph.captured_at_exif, ph.created_at), ";
  sql +=
      "sc.id, p.rowid FROM sessions s JOIN patients p ON p.id = s.patient_id "
      "LEFT JOIN shooting_scenarios sc ON sc.id = s.scenario_id ";
  sql += kept ? "LEFT JOIN session_photo_stats st ON st.session_id = s.id "
              : "LEFT JOIN photos ph ON ph.session_id = s.id AND ph.deleted_at IS NULL ";
  sql += "WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL ";
  if (one_speciality) sql += "AND s.specialty_id = ?1 ";
  if (below) sql += "AND (s.created_at, s.captured_at) <= (?2, ?3) ";
  if (above) sql += "AND (s.created_at, s.captured_at) > (?4, ?5) ";
  sql += "ORDER BY s.created_at DESC, s.captured_at DESC";
  return sql;
}

// Steps `st` to its end, each session written by `writer`; false when a text is not UTF-8.
Result<bool> write_rows(sql::Stmt& st, bool kept, EntryWriter& writer) {
  sqlite3_stmt* h = st.handle();
  SessionRows session;
  bool open = false;
  while (true) {
    ZV_TRY(bool has_row, st.step());
    const std::int64_t rowid = has_row ? sqlite3_column_int64(h, 0) : 0;
    if (open && (!has_row || rowid != session.rowid)) {
      ZV_TRY(bool written, writer.finish(session));
      if (!written) return false;
      open = false;
    }
    if (!has_row) return true;
    if (!open) {
      ZV_TRY_VOID(writer.start(h));
      session = SessionRows{rowid, 0, {}};
      open = true;
    }
    if (kept)
      session.photos = sqlite3_column_int64(h, 10);
    else if (sqlite3_value_type(sqlite3_column_value(h, 10)) != SQLITE_NULL)
      ++session.photos;
    session.latest.add(sqlite3_column_value(h, 11));
  }
}

// ---- a long list read in pieces by several connections ----

using Times = std::pair<std::string, std::string>;  // created_at, captured_at

// Where the list's order is cut, newest first, from a sample of the sessions spread over the
// rowids (a stride would follow a pattern of the rowids), and the list's estimated length.
struct Cuts {
  std::vector<Times> times;
  std::int64_t sessions = 0;
};

constexpr std::int64_t kSampled = 1024;
// Bytes of text written per session, about: a piece's room is made once.
constexpr std::size_t kBytesPerSession = 384;

Result<std::optional<Cuts>> cut_list(sql::Db& db, const std::optional<std::string>& specialty_id,
                                     std::int64_t pieces) {
  ZV_TRY(const std::int64_t lo,
         db.query_value<std::int64_t>("SELECT COALESCE(MIN(rowid), 0) FROM sessions"));
  ZV_TRY(const std::int64_t hi,
         db.query_value<std::int64_t>("SELECT COALESCE(MAX(rowid), 0) FROM sessions"));
  const std::int64_t span = hi - lo + 1, n = std::min(span, kSampled);
  std::string sql =
      "WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i + 1 < ?2) "
      "SELECT s.created_at, s.captured_at FROM r JOIN sessions s ON s.rowid = ?3 + (r.i * ?4) % "
      "?5 WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL ";
  if (specialty_id) sql += "AND s.specialty_id = ?1 ";
  sql += "ORDER BY s.created_at DESC, s.captured_at DESC";
  ZV_TRY(sql::Stmt st, db.prepare(sql));
  // Every rowid when there are few; else a multiplier that visits distinct ones.
  const std::int64_t stride = span <= kSampled ? 1 : 2654435761;
  ZV_TRY_VOID(st.bind_all({specialty_id, n, lo, stride, span}));
  std::vector<Times> sample;
  sqlite3_stmt* h = st.handle();
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    // A bound of another type would need its own comparison: such a list is read whole.
    if (sqlite3_column_type(h, 0) != SQLITE_TEXT || sqlite3_column_type(h, 1) != SQLITE_TEXT)
      return std::optional<Cuts>();
    sample.emplace_back(value_text(sqlite3_column_value(h, 0)),
                        value_text(sqlite3_column_value(h, 1)));
  }
  Cuts cuts;
  cuts.sessions = std::int64_t(sample.size()) * span / std::max<std::int64_t>(n, 1);
  pieces = std::min<std::int64_t>(pieces, std::int64_t(sample.size()));
  for (std::int64_t k = 1; k < pieces; ++k) {
    Times& t = sample[std::size_t(std::int64_t(sample.size()) * k / pieces)];
    if (cuts.times.empty() || cuts.times.back() != t) cuts.times.push_back(std::move(t));
  }
  return std::optional<Cuts>(std::move(cuts));
}

// The pieces of one list and what the readers have made of them.
struct PieceRun {
  PieceRun(const std::optional<std::string>& id, Cuts c)
      : specialty_id(id), cuts(std::move(c)), written(cuts.times.size() + 1) {}
  const std::optional<std::string>& specialty_id;
  const Cuts cuts;
  std::vector<EntryWriter::Piece> written;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
};

// Writes piece `k`; false when it failed or holds a text that is not UTF-8 (the whole list is
// then read again in one statement, which answers as it always did).
bool write_piece(sql::Db& db, PieceRun& run, std::size_t k) {
  const std::vector<Times>& cuts = run.cuts.times;
  const bool below = k > 0, above = k < cuts.size();
  auto st = db.prepare(entries_sql(true, run.specialty_id.has_value(), below, above));
  if (!st) return false;
  sqlite3_stmt* h = st->handle();
  auto bind = [h](int i, const std::string& v) {
    return sqlite3_bind_text(h, i, v.data(), int(v.size()), SQLITE_STATIC) == SQLITE_OK;
  };
  if (run.specialty_id && !bind(1, *run.specialty_id)) return false;
  if (below && !(bind(2, cuts[k - 1].first) && bind(3, cuts[k - 1].second))) return false;
  if (above && !(bind(4, cuts[k].first) && bind(5, cuts[k].second))) return false;
  EntryWriter writer;
  writer.reserve(std::size_t(run.cuts.sessions) / (cuts.size() + 1) * kBytesPerSession);
  auto written = write_rows(*st, true, writer);
  if (!written || !*written) return false;
  run.written[k] = writer.release();
  return true;
}

void take_pieces(sql::Db& db, PieceRun& run) {
  try {
    while (!run.failed) {
      const std::size_t k = run.next++;
      if (k >= run.written.size()) return;
      if (!write_piece(db, run, k)) run.failed = true;
    }
  } catch (...) {  // no room: the list is read in one statement instead
    run.failed = true;
  }
}

std::atomic<std::uint64_t> g_read_in_pieces{0};

// A read-only connection of the catalogue file, in a read transaction already reading.
Result<sql::Db> open_list_reader(const std::string& path) {
  // One opening at a time: openings side by side take longer each.
  static std::mutex opening;
  std::lock_guard<std::mutex> one_at_a_time(opening);
  ZV_TRY(sql::Db db, sql::Db::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  ZV_TRY_VOID(db.busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs)));
  ZV_TRY_VOID(configure_scale_pragmas(db, true));
  ZV_TRY_VOID(db.exec("BEGIN; SELECT 1 FROM sqlite_master LIMIT 1;"));
  return db;
}

// The list written in pieces by several connections, or nothing when it is read in one
// statement instead: a short list, a catalogue that is not a WAL file, a transaction open on
// `db` (its writes are its own), a write committed while the readers started, or any failure.
std::optional<Result<std::optional<std::string>>> write_in_pieces(
    sql::Db& db, const std::optional<std::string>& specialty_id, const SpecialityListSplit& split) {
  if (split.most_readers < 2 || !sqlite3_get_autocommit(db.handle())) return std::nullopt;
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (!file || !*file) return std::nullopt;
  auto mode = db.query_value<std::string>("PRAGMA journal_mode");
  if (!mode || *mode != "wal") return std::nullopt;
  auto cuts =
      cut_list(db, specialty_id, std::int64_t(split.most_readers) * split.pieces_per_reader);
  if (!cuts || !*cuts) return std::nullopt;
  const std::int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::int64_t readers = std::min<std::int64_t>(
      {(*cuts)->sessions / std::max<std::int64_t>(split.sessions_per_reader, 1), split.most_readers,
       cores});
  if (readers < 2 || (*cuts)->times.empty()) return std::nullopt;
  // Another connection's commit changes `db`'s data_version: unchanged from before the first
  // reader began to after the last one did (`db` reading last), all read one state.
  auto before = db.query_value<std::int64_t>("PRAGMA data_version");
  if (!before) return std::nullopt;
  PieceRun run(specialty_id, std::move(**cuts));
  std::latch begun(readers - 1);
  std::vector<std::thread> threads;
  const std::string path = file;
  for (std::int64_t i = 1; i < readers; ++i) {
    try {
      threads.emplace_back([&run, &begun, &path] {
        auto reader = open_list_reader(path);
        if (!reader) run.failed = true;
        begun.count_down();
        if (reader) take_pieces(*reader, run);
      });
    } catch (...) {  // no thread: those not started count as begun, and the list is read whole
      run.failed = true;
      begun.count_down(readers - i);
      break;
    }
  }
  begun.wait();
  if (split.readers_begun) split.readers_begun();
  {
    auto tx = db.transaction(sql::TxKind::Deferred);
    auto after = tx ? db.query_value<std::int64_t>("PRAGMA data_version") : before;
    if (!tx || !after || *after != *before) run.failed = true;
    take_pieces(db, run);
    for (std::thread& t : threads) t.join();
  }
  if (run.failed) return std::nullopt;
  try {
    auto text = EntryWriter::join(run.written);
    ++g_read_in_pieces;
    return Result<std::optional<std::string>>(std::move(text));
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

std::string new_speciality_id() {
  std::string hex = uuid_v4();
  std::erase(hex, '-');
  return "spec_" + hex;
}

bool speciality_label_taken(sql::Db& db, const std::string& label,
                            const std::optional<std::string>& excluded) {
  auto st = db.prepare("SELECT id, label FROM specialities WHERE deleted_at IS NULL");
  if (!st) return false;
  const std::string folded = fold_name(label);
  while (true) {
    auto has_row = st->step();
    if (!has_row || !*has_row) return false;
    auto id = st->row().get<std::string>(0);
    auto row_label = st->row().get<std::string>(1);
    if (!id || !row_label || (excluded && *id == *excluded)) continue;
    if (fold_name(*row_label) == folded) return true;
  }
}

Result<json> query_sessions_by_specialty(sql::Db& db,
                                         const std::optional<std::string>& specialty_id,
                                         const std::optional<std::string>& session_ids_json) {
  // The photo count and latest time of every session come from one grouped pass over the
  // sessions' live photos (grouped by rowid: an id may be null). The speciality and the id list
  // each get a statement of their own: behind "?1 IS NULL OR" SQLite scans every session.
  // Without an id list, every live session of a row's patient and speciality is itself a row,
  // so its count is taken from the rows instead of a look-up per row.
  const bool listed = session_ids_json.has_value();
  std::string sql =
      "SELECT s.id, s.title, s.captured_at, s.created_at, s.specialty_id, p.id, p.nom, p.prenom, "
      "p.date_naissance, COUNT(ph.session_id), ";
  sql += listed ? "(SELECT COUNT(*) FROM sessions s2 WHERE s2.patient_id = s.patient_id "
                  "AND +s2.specialty_id = s.specialty_id AND s2.deleted_at IS NULL), "
                : "0, ";
  sql +=
      "MAX(COALESCE(ph.captured_at_exif, ph.created_at)), "
      "(SELECT sc.id FROM shooting_scenarios sc WHERE sc.id = s.scenario_id) "
      "FROM sessions s JOIN patients p ON p.id = s.patient_id "
      "LEFT JOIN photos ph ON ph.session_id = s.id AND ph.deleted_at IS NULL "
      "WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL ";
  if (specialty_id) sql += "AND s.specialty_id = ?1 ";
  if (listed) sql += "AND s.id IN (SELECT value FROM json_each(?2)) ";
  sql += "GROUP BY s.rowid ORDER BY s.created_at DESC, s.captured_at DESC";
  auto st = db.prepare(sql);
  if (!st) return fail("Erreur préparation list_sessions_by_specialty: " + st.error());
  if (listed) {
    ZV_TRY_VOID(st->bind_all({specialty_id, session_ids_json}));
  } else if (specialty_id) {
    ZV_TRY_VOID(st->bind_all({specialty_id}));
  }
  if (listed) return read_all(*st, read_speciality_session_row);

  json out = json::array();
  std::vector<std::string> keys;
  std::unordered_map<std::string_view, std::int64_t> counts;
  while (true) {
    ZV_TRY(bool has_row, st->step());
    if (!has_row) break;
    ZV_TRY(json row, read_speciality_session_row(st->row()));
    // Patient and speciality ids as SQLite compares them (bytes), NUL-separated.
    ZV_TRY(auto patient, st->row().get<std::string>(5));
    ZV_TRY(auto speciality, st->row().get<std::string>(4));
    keys.push_back(patient + '\0' + speciality);
    out.push_back(std::move(row));
  }
  for (const std::string& k : keys) ++counts[k];
  for (std::size_t i = 0; i < keys.size(); ++i) out[i]["sessionsCount"] = counts[keys[i]];
  return out;
}

Result<std::optional<std::string>> write_sessions_by_specialty(
    sql::Db& db, const std::optional<std::string>& specialty_id, const SpecialityListSplit& split) {
  const auto kept_check = session_photo_stats_kept(db);
  const bool kept = kept_check && *kept_check;
  if (kept) {
    if (auto pieces = write_in_pieces(db, specialty_id, split)) return std::move(*pieces);
  }
  auto st = db.prepare(entries_sql(kept, specialty_id.has_value(), false, false));
  if (!st) return fail("Erreur préparation list_sessions_by_specialty: " + st.error());
  if (specialty_id) ZV_TRY_VOID(st->bind_all({specialty_id}));
  EntryWriter writer;
  ZV_TRY(bool written, write_rows(*st, kept, writer));
  if (!written) return std::optional<std::string>();
  std::vector<EntryWriter::Piece> one;
  one.push_back(writer.release());
  return std::optional<std::string>(EntryWriter::join(one));
}

std::uint64_t speciality_lists_read_in_pieces() { return g_read_in_pieces.load(); }

Result<json> specialty_list(CatalogState& state) {
  settings::perf_span span("specialty_list");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  auto st = (*guard)->conn.prepare(
      "SELECT sp.id, sp.label, sp.color, sp.sort_order, sp.is_archived, sp.created_at, "
      "sp.updated_at, "
      "(SELECT COUNT(DISTINCT s.patient_id) FROM sessions s WHERE s.specialty_id = sp.id), "
      "(SELECT COUNT(*) FROM sessions s WHERE s.specialty_id = sp.id), "
      "(SELECT COUNT(*) FROM sessions s WHERE s.specialty_id = sp.id AND s.is_favorite = 1) "
      "FROM specialities sp WHERE sp.is_archived = 0 AND sp.deleted_at IS NULL "
      "ORDER BY sp.sort_order, sp.label");
  if (!st) return fail("Erreur préparation specialty_list: " + st.error());
  return read_all(*st, read_speciality_list_row);
}

Result<json> specialty_create(CatalogState& state, const CreateSpecialityParams& p) {
  const std::string label(trim_unicode(p.label));
  if (label.empty()) return fail(kLabelEmpty);
  if (!color_accepted(p.color)) return fail("Couleur invalide (attendu: #RRGGBB)");
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;

  if (auto archived = archived_match(db, label)) {
    const std::string& id = *archived;
    const std::int64_t sessions = count_naming(db, "sessions", id);
    const bool empty = p.on_archived == "empty";
    const bool restore = p.on_archived == "restore";
    if (sessions >= 1 && !empty && !restore) {
      auto stored =
          db.query_value<std::string>("SELECT label FROM specialities WHERE id = ?1", {id});
      return json{
          {"needsChoice", true}, {"label", stored ? *stored : label}, {"sessionCount", sessions}};
    }
    if (empty) {
      auto detached = db.execute(
          "UPDATE sessions SET specialty_id = NULL, updated_at = datetime('now') "
          "WHERE specialty_id = ?1",
          {id});
      if (!detached) return fail("Erreur détachement des séances: " + detached.error());
    }
    auto revived = db.execute("UPDATE specialities SET is_archived = 0 WHERE id = ?1", {id});
    if (!revived) return fail("Erreur restauration spécialité: " + revived.error());
    auto record = read_created_speciality(db, id, true);
    if (!record) return fail("Spécialité créée mais lecture échouée: " + record.error());
    return std::move(record).value();
  }

  if (speciality_label_taken(db, label, std::nullopt)) return fail(kLabelTaken);
  const std::string id = new_speciality_id();
  const std::int64_t sort_order =
      p.sort_order ? std::int64_t(*p.sort_order)
                   : db.query_value<std::int32_t>(
                           "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM specialities")
                         .value_or(0);
  auto inserted =
      db.execute("INSERT INTO specialities (id, label, color, sort_order) VALUES (?1, ?2, ?3, ?4)",
                 {id, label, p.color, sort_order});
  if (!inserted) {
    if (inserted.error().find("UNIQUE") != std::string::npos) return fail(kLabelTaken);
    return fail("Erreur création spécialité: " + inserted.error());
  }
  auto record = read_created_speciality(db, id, false);
  if (!record) return fail("Spécialité créée mais lecture échouée: " + record.error());
  return std::move(record).value();
}

Status specialty_rename(CatalogState& state, const RenameSpecialityParams& p) {
  const std::string label(trim_unicode(p.label));
  if (label.empty()) return fail(kLabelEmpty);
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  if (speciality_label_taken(db, label, p.id)) return fail(kLabelTaken);
  auto renamed = db.execute("UPDATE specialities SET label = ?1 WHERE id = ?2", {label, p.id});
  if (!renamed) {
    if (renamed.error().find("UNIQUE") != std::string::npos) return fail(kLabelTaken);
    return fail("Erreur renommage spécialité: " + renamed.error());
  }
  return {};
}

Result<json> specialty_delete(CatalogState& state, const std::string& id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  const std::int64_t sessions = count_naming(db, "sessions", id);
  // Cases and scenarios name their speciality too: deleting it under them would leave them
  // pointing at nothing, on this workstation and, through the tombstone, on every other.
  const bool named = sessions > 0 || count_naming(db, "clinical_cases", id) > 0 ||
                     count_naming(db, "shooting_scenarios", id) > 0;
  if (named) {
    auto archived = db.execute("UPDATE specialities SET is_archived = 1 WHERE id = ?1", {id});
    if (!archived) return fail("Erreur archivage spécialité: " + archived.error());
    return json{{"archived", true}, {"sessionsAffected", sessions}};
  }
  auto deleted = db.execute("DELETE FROM specialities WHERE id = ?1", {id});
  if (!deleted) return fail("Erreur suppression spécialité: " + deleted.error());
  return json{{"archived", false}, {"sessionsAffected", 0}};
}

Result<SpecialitySessionsAnswer> list_sessions_by_specialty(
    CatalogState& state, const std::optional<std::string>& specialty_id) {
  settings::perf_span span("list_sessions_by_specialty");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  ZV_TRY(auto text, write_sessions_by_specialty((*guard)->conn, specialty_id));
  if (text) return SpecialitySessionsAnswer(host::JsonText{std::move(*text)});
  // A text that is not UTF-8 cannot be written: the values go out as they always did, and
  // their writing fails the call as it always did.
  ZV_TRY(json rows, query_sessions_by_specialty((*guard)->conn, specialty_id, std::nullopt));
  return SpecialitySessionsAnswer(std::move(rows));
}

}  // namespace zv::catalog
