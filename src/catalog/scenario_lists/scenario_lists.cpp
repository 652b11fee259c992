/*
 * Builds the scenario entries of the session list and the progress records of one patient's
 * sessions, without writing to the database. For the list, scenarios and steps are loaded into
 * look-up tables, one scan of the live photos gathers counts and series per session, and a session
 * query then marks which of those sessions may be shown. That order matters, because the session
 * query only fills records in which the scan has already found a series. Entries point into the
 * session map while they are filtered, counted and sorted, and the JSON step finally moves the
 * texts out of it. The progress records come from a single grouped statement instead.
 */
#include "zelvio/catalog/scenario_lists/scenario_lists.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv::catalog {

namespace {

// The view borrows SQLite's buffer and lasts only until the statement steps again, so a caller
// that keeps the text must copy it. A NULL column gives an empty view. The text is fetched before
// the byte count because fetching may convert the value and change its length.
std::string_view column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return {p ? p : "", std::size_t(sqlite3_column_bytes(st, i))};
}

// Heterogeneous look-ups, so that the photo scan finds its session and step without copying
// their identifiers.
struct TextHash {
  using is_transparent = void;
  // A stored std::string key converts to a view here, so it hashes the same as a view used to look
  // it up.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The scenario columns of an entry; a value of the wrong type is kept as its error, which only
// an entry that shows the scenario answers.
struct ScenarioInfo {
  std::string id;
  std::string name;
  std::int64_t steps = 0;
  // Empty when the name was readable; otherwise entries_json fails with it once an entry needs
  // this scenario.
  std::string error;
};

// One series: the live photos of a session filed into the steps of one scenario.
struct Series {
  // Position in ScenarioTable::scenarios, not an identifier.
  std::size_t scenario = 0;
  std::int64_t photos = 0;
  // Greatest created_at among the series' photos, in byte order; it serves only as a sort key.
  std::string last_created;
};

// The scan creates one for each session id it meets on a live photo, even if the session is
// deleted or has nothing filed. Such records stay unlisted and give no entry.
struct SessionInfo {
  // From the photo scan: every live photo, and the series.
  std::int64_t photos = 0;
  // Greatest capture time of the live photos, where a photo without an EXIF time counts with its
  // creation time.
  std::optional<std::string> last_photo;
  // Entries hold pointers to these elements, so nothing may be added once listed_entries has run.
  std::vector<Series> series;
  // From the session and its patient, when both are live and pass the filters.
  bool listed = false;
  // Entries still to be written for this session; entry_json counts it down to know when the texts
  // may be moved out.
  std::size_t entries_left = 0;
  std::string error;
  std::optional<std::string> title, specialty_id, naissance;
  std::string captured_at, created_at, patient_id, nom, prenom;
};

// The column numbers follow the SELECT in read_listed_sessions, where column 0 is the session id.
// Reading stops at the first value that fails, so later fields may stay empty; the caller stores
// the error beside them.
Status read_session_columns(const sql::Row& r, SessionInfo& s) {
  ZV_TRY(s.title, r.get<std::optional<std::string>>(1));
  ZV_TRY(s.captured_at, r.get<std::string>(2));
  ZV_TRY(s.created_at, r.get<std::string>(3));
  ZV_TRY(s.specialty_id, r.get<std::optional<std::string>>(4));
  ZV_TRY(s.patient_id, r.get<std::string>(5));
  ZV_TRY(s.nom, r.get<std::string>(6));
  ZV_TRY(s.prenom, r.get<std::string>(7));
  ZV_TRY(s.naissance, r.get<std::optional<std::string>>(8));
  return {};
}

// The filters an entry list is read with.
struct ListFilter {
  // The members are references to the caller's arguments, so a filter must not outlive the call
  // that built it.
  const std::optional<std::string>& patient_id;
  const std::optional<std::string>& specialty_id;
  const std::optional<std::string>& entry_ids_json;
  const std::optional<std::string>& session_ids_json;
};

// `index` gives an id's position in `scenarios`. Positions are used instead of pointers because
// they stay valid while the vector grows.
struct ScenarioTable {
  std::vector<ScenarioInfo> scenarios;
  TextMap<std::size_t> index;
};

Result<ScenarioTable> read_scenarios(sql::Db& db) {
  ScenarioTable t;
  ZV_TRY(auto st, db.prepare("SELECT sc.id, sc.name, (SELECT COUNT(*) FROM "
                             "shooting_scenario_steps x WHERE x.scenario_id = sc.id) "
                             "FROM shooting_scenarios sc"));
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    const sql::Row r = st.row();
    // Steps are matched by text id, so a scenario with another kind of id could never be reached.
    if (sqlite3_column_type(st.handle(), 0) != SQLITE_TEXT) continue;
    ScenarioInfo sc;
    sc.id = column_text(st.handle(), 0);
    // A bad name is kept for later, so it does not spoil a list that never shows this scenario. A
    // bad step count ends the read at once.
    if (auto name = r.get<std::string>(1))
      sc.name = std::move(*name);
    else
      sc.error = name.error();
    ZV_TRY(sc.steps, r.get<std::int64_t>(2));
    // The size before the push is the position the scenario is about to take. The id is copied
    // here, before the move empties it.
    t.index.emplace(sc.id, t.scenarios.size());
    t.scenarios.push_back(std::move(sc));
  }
  return t;
}

// Each step's scenario, by its place in the table.
Result<TextMap<std::size_t>> read_step_scenarios(sql::Db& db, const ScenarioTable& t) {
  TextMap<std::size_t> step_scenario;
  ZV_TRY(auto st, db.prepare("SELECT id, scenario_id FROM shooting_scenario_steps"));
  sqlite3_stmt* h = st.handle();
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    if (sqlite3_column_type(h, 0) != SQLITE_TEXT || sqlite3_column_type(h, 1) != SQLITE_TEXT)
      continue;
    // A step whose scenario is not in the table is left out, and its photos then count as unfiled.
    if (auto it = t.index.find(column_text(h, 1)); it != t.index.end())
      step_scenario.emplace(column_text(h, 0), it->second);
  }
  return step_scenario;
}

// One live photo counted into its session, and into its series when it is filed in a step.
void count_photo(SessionInfo& s, std::string_view created, std::string_view when,
                 const std::size_t* scenario) {
  // Filed or not, the photo counts for the session. With five live photos, three filed under one
  // scenario and one under another, the session has 5 and its series have 3 and 1.
  ++s.photos;
  if (!s.last_photo)
    s.last_photo.emplace(when);
  else if (*s.last_photo < when)
    s.last_photo->assign(when);
  if (!scenario) return;
  auto series = std::find_if(s.series.begin(), s.series.end(),
                             [&](const Series& x) { return x.scenario == *scenario; });
  if (series == s.series.end()) {
    // The series starts at 0 because the increment at the end counts this photo as well.
    s.series.push_back({*scenario, 0, std::string(created)});
    // The push may have moved the vector's storage, so the iterator is taken again.
    series = s.series.end() - 1;
  } else if (series->last_created < created) {
    series->last_created.assign(created);
  }
  ++series->photos;
}

Status scan_photos(sql::Db& db, const ListFilter& f, const TextMap<std::size_t>& step_scenario,
                   TextMap<SessionInfo>& sessions) {
  std::string text =
      "SELECT session_id, scenario_step_id, created_at, captured_at_exif FROM photos "
      "WHERE deleted_at IS NULL";
  sql::Params params;
  // Narrowing only saves work: read_listed_sessions applies both filters again, so using one of
  // them here is enough. Whole sessions are kept or dropped, which leaves the photo counts
  // complete.
  if (f.session_ids_json) {
    params.emplace_back(*f.session_ids_json);
    text += " AND session_id IN (SELECT value FROM json_each(?1))";
  } else if (f.patient_id) {
    params.emplace_back(*f.patient_id);
    text += " AND session_id IN (SELECT id FROM sessions WHERE patient_id = ?1)";
  }
  ZV_TRY(auto st, db.prepare(text));
  ZV_TRY_VOID(st.bind_all(params));
  sqlite3_stmt* h = st.handle();
  // Remembers the session of the previous row, so a run of photos from one session needs a single
  // look-up. The pointer survives later insertions, since an unordered_map does not move its
  // elements when it grows.
  SessionInfo* cur = nullptr;
  std::string cur_id;
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    // Session and creation time are NOT NULL texts; only a blob could be there instead.
    if (sqlite3_column_type(h, 0) != SQLITE_TEXT) continue;
    const sql::Row r = st.row();
    // The types are checked before column_text is called, because SQLite leaves a column's type
    // undefined after a conversion.
    if (sqlite3_column_type(h, 2) != SQLITE_TEXT) return r.get<std::string>(2).take_error();
    const int exif_type = sqlite3_column_type(h, 3);
    if (exif_type != SQLITE_TEXT && exif_type != SQLITE_NULL)
      return r.get<std::optional<std::string>>(3).take_error();
    const std::string_view sid = column_text(h, 0);
    if (!cur || sid != cur_id) {
      cur_id = sid;
      cur = &sessions.try_emplace(cur_id).first->second;
    }
    const std::string_view created = column_text(h, 2);
    const std::string_view when = exif_type == SQLITE_TEXT ? column_text(h, 3) : created;
    // A step id of another type equals no step's text id: the photo counts as unfiled.
    const std::size_t* scenario = nullptr;
    if (sqlite3_column_type(h, 1) == SQLITE_TEXT)
      if (const auto step = step_scenario.find(column_text(h, 1)); step != step_scenario.end())
        scenario = &step->second;
    count_photo(*cur, created, when, scenario);
  }
  return {};
}

// The sessions with series whose session and patient are live and pass the filters.
Status read_listed_sessions(sql::Db& db, const ListFilter& f, TextMap<SessionInfo>& sessions) {
  std::string text =
      "SELECT s.id, s.title, s.captured_at, s.created_at, s.specialty_id, pa.id, pa.nom, "
      "pa.prenom, pa.date_naissance FROM sessions s JOIN patients pa ON pa.id = s.patient_id "
      "WHERE s.deleted_at IS NULL AND pa.deleted_at IS NULL";
  sql::Params params;
  // The placeholder takes its number from the list size after the push. With a patient and a
  // specialty filter set, the session ids become ?3.
  auto add = [&](const std::string& condition, const std::string& value) {
    params.emplace_back(value);
    text += " AND " + condition + "?" + std::to_string(params.size());
  };
  if (f.patient_id) add("s.patient_id = ", *f.patient_id);
  if (f.specialty_id) add("s.specialty_id = ", *f.specialty_id);
  if (f.session_ids_json) {
    add("s.id IN (SELECT value FROM json_each(", *f.session_ids_json);
    // Closes the two parentheses the condition left open, json_each( and IN (.
    text += "))";
  }
  ZV_TRY(auto st, db.prepare(text));
  ZV_TRY_VOID(st.bind_all(params));
  sqlite3_stmt* h = st.handle();
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    if (sqlite3_column_type(h, 0) != SQLITE_TEXT) continue;
    const auto it = sessions.find(column_text(h, 0));
    // Looks up without inserting: a session the scan did not meet, or one without a series, has no
    // entry to fill.
    if (it == sessions.end() || it->second.series.empty()) continue;
    // Set even when a column fails to read, so that the error reaches entries_json if an entry of
    // the session is shown.
    it->second.listed = true;
    if (auto ok = read_session_columns(st.row(), it->second); !ok) it->second.error = ok.error();
  }
  return {};
}

// Borrows the session's key, record and series from the map, which must therefore outlive the
// entries. Sorting moves only these pointers and the entry id.
struct Entry {
  const std::string* session_id;
  SessionInfo* session;
  const Series* series;
  std::string entry_id;
};

// Gives one entry per series, so a session filed under two scenarios appears twice, with ids such
// as "s1:a" and "s1:b".
std::vector<Entry> listed_entries(TextMap<SessionInfo>& sessions, const ScenarioTable& t) {
  std::vector<Entry> entries;
  for (auto& [id, s] : sessions) {
    if (!s.listed) continue;
    for (const Series& series : s.series)
      entries.push_back({&id, &s, &series, id + ":" + t.scenarios[series.scenario].id});
  }
  return entries;
}

// Array values that are not text are passed over, so an empty array removes all entries.
Status keep_wanted_entries(sql::Db& db, const std::string& entry_ids_json,
                           std::vector<Entry>& entries) {
  std::unordered_set<std::string, TextHash, std::equal_to<>> wanted;
  ZV_TRY(auto st, db.prepare("SELECT value FROM json_each(?1) WHERE type = 'text'"));
  ZV_TRY_VOID(st.bind(1, entry_ids_json));
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    wanted.emplace(column_text(st.handle(), 0));
  }
  std::erase_if(entries, [&](const Entry& e) { return !wanted.contains(e.entry_id); });
  return {};
}

// Newest session first; the session and scenario identifiers order the ties, as the grouped
// statement this replaces gave them.
void sort_entries(std::vector<Entry>& entries, const ScenarioTable& t) {
  // Entries of one session tie on the first two keys, so its series with the newest photo comes
  // first. The final id comparisons leave no two entries equal, which makes the result definite
  // although std::sort is not stable.
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (int c = a.session->created_at.compare(b.session->created_at)) return c > 0;
    if (int c = a.session->captured_at.compare(b.session->captured_at)) return c > 0;
    if (int c = a.series->last_created.compare(b.series->last_created)) return c > 0;
    if (int c = a.session_id->compare(*b.session_id)) return c < 0;
    return t.scenarios[a.series->scenario].id < t.scenarios[b.series->scenario].id;
  });
}

// Each session's texts go into its last entry by move, and are copied for the others.
ordered_json entry_json(Entry& e, const ScenarioInfo& sc) {
  SessionInfo& s = *e.session;
  // With two entries left, the first call goes from 2 to 1 and copies; the second reaches 0 and
  // moves. Nothing may read the session's texts after that.
  const bool last_use = --s.entries_left == 0;
  // Both branches yield a new value, so the source is emptied only on the last use.
  auto take = [last_use](auto& v) { return last_use ? std::move(v) : v; };
  auto take_opt = [&](std::optional<std::string>& v) {
    return v ? ordered_json(take(*v)) : ordered_json(nullptr);
  };
  ordered_json o = ordered_json::object();
  o.get_ref<ordered_json::object_t&>().reserve(17);
  // Copied even on the last use, because the id is the map's constant key.
  o["id"] = *e.session_id;
  o["entryId"] = std::move(e.entry_id);
  o["title"] = take_opt(s.title);
  o["capturedAt"] = take(s.captured_at);
  o["createdAt"] = take(s.created_at);
  o["specialtyId"] = take_opt(s.specialty_id);
  o["patientId"] = take(s.patient_id);
  o["patientNom"] = take(s.nom);
  o["patientPrenom"] = take(s.prenom);
  o["patientDateNaissance"] = take_opt(s.naissance);
  // Counts the session's live photos, filed or not, while scenarioPhotoCount covers this series
  // alone.
  o["photosCount"] = s.photos;
  o["lastPhotoAt"] = take_opt(s.last_photo);
  o["scenarioId"] = sc.id;
  o["scenarioName"] = sc.name;
  o["scenarioStepCount"] = sc.steps;
  o["scenarioPhotoCount"] = e.series->photos;
  o["kind"] = "scenario";
  return o;
}

Result<ordered_json> entries_json(std::vector<Entry>& entries, const ScenarioTable& t) {
  ordered_json out = ordered_json::array();
  out.get_ref<ordered_json::array_t&>().reserve(entries.size());
  for (Entry& e : entries) {
    const ScenarioInfo& sc = t.scenarios[e.series->scenario];
    // One unreadable session or scenario fails the whole list, but only if an entry that survived
    // the filters uses it.
    if (!e.session->error.empty()) return fail(e.session->error);
    if (!sc.error.empty()) return fail(sc.error);
    out.push_back(entry_json(e, sc));
  }
  return out;
}

}  // namespace

Result<ordered_json> read_session_list_entry(sql::Db& db,
                                             const std::optional<std::string>& patient_id,
                                             const std::optional<std::string>& specialty_id,
                                             const std::optional<std::string>& entry_ids_json,
                                             const std::optional<std::string>& session_ids_json) {
  // One pass over the live photos counts each session's photos and each of its series; the few
  // scenarios and steps, and the sessions with their patients, are read beside it. Grouping and
  // joining in SQL cost about twice as much on a large catalogue: two sub-queries per session
  // and a step search per filed photo.
  const ListFilter filter{patient_id, specialty_id, entry_ids_json, session_ids_json};
  // Must come before the steps, which are stored as positions in this table.
  ZV_TRY(const ScenarioTable scenarios, read_scenarios(db));
  ZV_TRY(const TextMap<std::size_t> step_scenario, read_step_scenarios(db, scenarios));
  TextMap<SessionInfo> sessions;
  ZV_TRY_VOID(scan_photos(db, filter, step_scenario, sessions));
  ZV_TRY_VOID(read_listed_sessions(db, filter, sessions));

  std::vector<Entry> entries = listed_entries(sessions, scenarios);
  // With no entries left to filter, the id list is not parsed at all.
  if (entry_ids_json && !entries.empty())
    ZV_TRY_VOID(keep_wanted_entries(db, *entry_ids_json, entries));
  // Counted after the filter: a removed entry would never be counted down, and the session's last
  // entry would copy its texts instead of moving them.
  for (Entry& e : entries) ++e.session->entries_left;
  // Must precede entries_json, which moves the creation and capture times that the sort compares.
  sort_entries(entries, scenarios);
  return entries_json(entries, scenarios);
}

Result<std::unordered_map<std::string, ordered_json>> session_scenario_counts(
    sql::Db& db, const std::string& patient_id) {
  std::unordered_map<std::string, ordered_json> out;
  // The inner joins drop unfiled photos, so a session with nothing filed is absent from the map.
  ZV_TRY(auto st,
         db.prepare("SELECT ph.session_id, sc.id, sc.name, "
                    "(SELECT COUNT(*) FROM shooting_scenario_steps x WHERE x.scenario_id = sc.id), "
                    "COUNT(*) FROM photos ph "
                    "JOIN shooting_scenario_steps st ON st.id = ph.scenario_step_id "
                    "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
                    "JOIN sessions s ON s.id = ph.session_id "
                    "WHERE s.patient_id = ?1 AND ph.deleted_at IS NULL AND s.deleted_at IS NULL "
                    "GROUP BY ph.session_id, sc.id ORDER BY MAX(ph.created_at) DESC"));
  ZV_TRY_VOID(st.bind(1, patient_id));
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) return out;
    const sql::Row r = st.row();
    ZV_TRY(auto session_id, r.get<std::string>(0));
    ZV_TRY(auto scenario_id, r.get<std::string>(1));
    ZV_TRY(auto name, r.get<std::string>(2));
    ZV_TRY(auto steps, r.get<std::int64_t>(3));
    ZV_TRY(auto photos, r.get<std::int64_t>(4));
    // Keeps an array that is already there, so each session's records follow the row order. Rows
    // (s2, a), (s1, b), (s2, c) give s2 the list a, c and s1 the list b.
    auto [it, _] = out.try_emplace(session_id, ordered_json::array());
    ordered_json e;
    e["entryId"] = session_id + ":" + scenario_id;
    e["scenarioId"] = scenario_id;
    e["scenarioName"] = name;
    e["scenarioStepCount"] = steps;
    e["scenarioPhotoCount"] = photos;
    it->second.push_back(std::move(e));
  }
}

}  // namespace zv::catalog
