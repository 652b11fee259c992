#include "home_search_triggers.h"

#include <initializer_list>
#include <string>

namespace zv::catalog {

namespace {

// Writes of this connection to what the candidates are made of bump a counter per kind in a
// table of the connection's own (a fourth counter for the scenarios and their steps), and note
// the sessions they touch: an opening count, a note or a photo's rating leave the candidates as
// they are, and a photo filed under a scenario step leaves the sessions and the cases. Commits
// of other connections are caught by PRAGMA data_version.
constexpr const char* kGenerationSetup =
    "CREATE TEMP TABLE IF NOT EXISTS zv_search_generations (kind INTEGER PRIMARY KEY, "
    "n INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO temp.zv_search_generations VALUES (0, 0), (1, 0), (2, 0), (3, 0);"
    "CREATE TEMP TABLE IF NOT EXISTS zv_search_sessions (rowid_ INTEGER PRIMARY KEY);";
// Table, the columns the candidate queries read, the kinds that read them, and the rowids of
// the sessions a row names: a query ending in a condition, and the rowid it selects ("%" for
// OLD or NEW), for the tables whose writes are put in place.
struct Watched {
  const char* table;
  const char* columns;
  const char* kinds;
  const char* sessions;
  const char* rowid;
};
constexpr Watched kWatched[] = {
    {"sessions", "id, title, patient_id, specialty_id, deleted_at, created_at, captured_at", "0, 2",
     "SELECT %.rowid WHERE 1", "%.rowid"},
    // Updated (renamed, trashed) or deleted with its sessions left (no foreign keys): the
    // sessions are there still.
    {"patients", "id, nom, prenom, deleted_at", "0, 2",
     "SELECT rowid FROM sessions WHERE patient_id = %.id", "sessions.rowid"},
    {"clinical_cases", "id, title, specialty_id, created_at", "1", nullptr, nullptr},
    {"photos", "session_id, scenario_step_id, deleted_at, created_at", "2",
     "SELECT rowid FROM sessions WHERE id = %.session_id", "sessions.rowid"},
    {"shooting_scenario_steps", "id, scenario_id", "2, 3", nullptr, nullptr},
    {"shooting_scenarios", "id, name", "2, 3", nullptr, nullptr},
};

std::string with_row(std::string text, const char* row) {
  for (auto at = text.find('%'); at != std::string::npos; at = text.find('%', at))
    text.replace(at, 1, row);
  return text;
}

// An update notes OLD and NEW, often the same session. The rowids already noted are left out
// by the query itself, not by a conflict clause: the clause of the statement that fires the
// trigger (the pull's upsert) would override it, and the second one would fail the write.
std::string trigger_body(const Watched& w, std::initializer_list<const char*> rows) {
  std::string body =
      std::string(" BEGIN UPDATE zv_search_generations SET n = n + 1 WHERE kind IN (") + w.kinds +
      ");";
  for (const char* row : rows) {
    if (!w.sessions) break;
    body += " INSERT INTO zv_search_sessions " + with_row(w.sessions, row) +
            " AND NOT EXISTS (SELECT 1 FROM zv_search_sessions WHERE rowid_ = " +
            with_row(w.rowid, row) + ");";
  }
  return body + " END;";
}

}  // namespace

Status watch_candidate_rows(sql::Db& db) {
  std::string sql = kGenerationSetup;
  for (const Watched& w : kWatched) {
    const std::string t = w.table;
    sql += "CREATE TEMP TRIGGER IF NOT EXISTS zv_search_ins_" + t + " AFTER INSERT ON main." + t +
           trigger_body(w, {"NEW"});
    sql += "CREATE TEMP TRIGGER IF NOT EXISTS zv_search_del_" + t + " AFTER DELETE ON main." + t +
           trigger_body(w, {"OLD"});
    sql += "CREATE TEMP TRIGGER IF NOT EXISTS zv_search_upd_" + t + " AFTER UPDATE OF " +
           w.columns + " ON main." + t + trigger_body(w, {"OLD", "NEW"});
  }
  return db.exec(sql);
}

}  // namespace zv::catalog
