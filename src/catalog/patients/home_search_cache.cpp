#include "home_search_cache.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "zelvio/catalog/text_folding.h"

namespace zv::catalog {

namespace {

// Identifier, label, family name, given name, speciality (and the session of a scenario pair).
// The speciality filter is applied in memory, which keeps the order of the unfiltered list.
// The sessions' patients are read once, apart: a session read beside its patient's row costs
// a look-up of that row per session. The scenario pairs are read from the filed photos alone, step
// by step: otherwise SQLite reads every live photo in session order to look up its step.
constexpr const char* kCandidateQueries[3] = {
    // The patient's names are joined in memory (kLivePatients).
    "SELECT s.id, s.title, s.patient_id, NULL, s.specialty_id FROM sessions s "
    "WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL "
    "ORDER BY s.created_at DESC, s.captured_at DESC",
    "SELECT cc.id, cc.title, NULL, NULL, cc.specialty_id FROM clinical_cases cc "
    "ORDER BY cc.created_at DESC",
    "SELECT s.id || ':' || sc.id, COALESCE(s.title, '') || ' ' || sc.name, p.nom, p.prenom, "
    "s.specialty_id, s.id FROM shooting_scenario_steps st "
    "CROSS JOIN photos ph ON st.id = ph.scenario_step_id "
    "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
    "JOIN sessions s ON s.id = ph.session_id JOIN patients p ON p.id = s.patient_id "
    "WHERE ph.deleted_at IS NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
    "GROUP BY s.id, sc.id "
    "ORDER BY s.created_at DESC, s.captured_at DESC, MAX(ph.created_at) DESC",
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Index = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

std::optional<std::string_view> column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string_view(p ? p : "", std::size_t(sqlite3_column_bytes(st, i)));
}

class Builder {
 public:
  // Texts and specialities already in the set keep their places.
  explicit Builder(CandidateSet& set) : set_(set) {
    for (std::uint32_t i = 0; i < set_.folded.size(); ++i) by_folded_.emplace(set_.folded[i], i);
    for (std::uint32_t i = 0; i < set_.specialities.size(); ++i) specialities_.emplace(set_.specialities[i], i);
  }

  // Texts repeat (a patient's names on each session, common titles): each distinct one is
  // folded once and stored once.
  std::uint32_t folded(std::string_view raw) {
    auto it = by_raw_.find(raw);
    if (it != by_raw_.end()) return it->second;
    std::string f = fold_name(raw);
    auto [slot, added] = by_folded_.emplace(f, std::uint32_t(set_.folded.size()));
    if (added) set_.folded.push_back(std::move(f));
    by_raw_.emplace(std::string(raw), slot->second);
    return slot->second;
  }
  std::uint32_t specialty(std::string_view id) {
    if (auto it = specialities_.find(id); it != specialities_.end()) return it->second;
    const auto slot = std::uint32_t(set_.specialities.size());
    specialities_.emplace(std::string(id), slot);
    set_.specialities.emplace_back(id);
    return slot;
  }

 private:
  CandidateSet& set_;
  Index by_raw_, by_folded_, specialities_;
};

constexpr const char* kLivePatients =
    "SELECT id, nom, prenom FROM patients WHERE deleted_at IS NULL";

// The folded names of each live patient, by id.
using PatientNames =
    std::unordered_map<std::string, std::array<std::uint32_t, 2>, StringHash, std::equal_to<>>;

Status read_patient_names(sql::Db& db, Builder& b, PatientNames& out) {
  ZV_TRY(auto st, db.prepare(kLivePatients));
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    sqlite3_stmt* h = st.handle();
    const auto id = column_text(h, 0);
    if (!id) continue;  // a null id joins no session
    std::array<std::uint32_t, 2> names{kNoText, kNoText};
    for (int i = 1; i <= 2; ++i)
      if (auto text = column_text(h, i)) names[std::size_t(i - 1)] = b.folded(*text);
    out.emplace(std::string(*id), names);
  }
  return {};
}

Status read_kind(sql::Db& db, int kind, Builder& b, KindCandidates& out) {
  const bool sessions = kind == int(HomeSearchKind::Sessions);
  PatientNames patients;
  if (sessions) ZV_TRY_VOID(read_patient_names(db, b, patients));
  ZV_TRY(auto st, db.prepare(kCandidateQueries[kind]));
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    sqlite3_stmt* h = st.handle();
    const auto id = column_text(h, 0);
    if (!id) return st.row().get<std::string>(0).take_error();
    SearchCandidate c;
    int n = 0;
    if (sessions) {
      const auto patient = column_text(h, 2);
      const auto it = patient ? patients.find(*patient) : patients.end();
      if (it == patients.end()) continue;  // no live patient
      if (auto title = column_text(h, 1)) c.parts[n++] = b.folded(*title);
      for (std::uint32_t name : it->second)
        if (name != kNoText) c.parts[n++] = name;
    } else {
      for (int i = 1; i <= 3; ++i)
        if (auto text = column_text(h, i)) c.parts[n++] = b.folded(*text);
    }
    c.id = *id;
    if (auto spec = column_text(h, 4)) c.specialty = b.specialty(*spec);
    if (kind == int(HomeSearchKind::Scenarios)) c.session_id = column_text(h, 5).value_or("");
    out.rows.push_back(std::move(c));
  }
  return {};
}

// Writes of this connection to what the candidates are made of bump a counter per kind in a
// table of the connection's own: an opening count, a note or a photo's rating leave the
// candidates as they are, and a photo filed under a scenario step leaves the sessions and the
// cases. Commits of other connections are caught by PRAGMA data_version.
constexpr const char* kGenerationSetup =
    "CREATE TEMP TABLE IF NOT EXISTS zv_search_generations (kind INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO temp.zv_search_generations VALUES (0, 0), (1, 0), (2, 0);";
// Table, the columns the candidate queries read, and the kinds that read them.
struct Watched {
  const char* table;
  const char* columns;
  const char* kinds;
};
constexpr Watched kWatched[] = {
    {"sessions", "id, title, patient_id, specialty_id, deleted_at, created_at, captured_at", "0, 2"},
    {"patients", "id, nom, prenom, deleted_at", "0, 2"},
    {"clinical_cases", "id, title, specialty_id, created_at", "1"},
    {"photos", "session_id, scenario_step_id, deleted_at, created_at", "2"},
    {"shooting_scenario_steps", "id, scenario_id", "2"},
    {"shooting_scenarios", "id, name", "2"},
};

Status watch_candidate_rows(sql::Db& db) {
  std::string sql = kGenerationSetup;
  for (const auto& [table, columns, kinds] : kWatched) {
    const std::string t = table;
    const std::string bump =
        std::string(" BEGIN UPDATE zv_search_generations SET n = n + 1 WHERE kind IN (") + kinds + "); END;";
    sql += "CREATE TEMP TRIGGER IF NOT EXISTS zv_search_ins_" + t + " AFTER INSERT ON main." + t + bump;
    sql += "CREATE TEMP TRIGGER IF NOT EXISTS zv_search_del_" + t + " AFTER DELETE ON main." + t + bump;
    sql += "CREATE TEMP TRIGGER IF NOT EXISTS zv_search_upd_" + t + " AFTER UPDATE OF " + columns +
           " ON main." + t + bump;
  }
  return db.exec(sql);
}

using Generations = std::array<std::int64_t, 3>;

struct CacheEntry {
  std::weak_ptr<CatalogManager> owner;
  std::int64_t data_version = -1;
  Generations generations{-1, -1, -1};
  std::shared_ptr<const CandidateSet> set;
  // Texts of the last full reading: kinds read again since add theirs beside those no row
  // uses any more, and past twice as many the next reading is a full one.
  std::size_t full_texts = 0;
};

Result<Generations> read_generations(sql::Db& db) {
  Generations g{};
  for (std::size_t kind = 0; kind < g.size(); ++kind) {
    ZV_TRY(g[kind], db.query_value<std::int64_t>("SELECT n FROM temp.zv_search_generations WHERE kind = ?",
                                                 {std::int64_t(kind)}));
  }
  return g;
}

struct Cache {
  std::mutex mutex;
  std::condition_variable ready;
  CacheEntry entry;
  int reading = 0;  // readings started at an opening and not ended yet
};
// Never destroyed: a reading started at an opening may still run when the program ends.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}
std::atomic<std::uint64_t> g_builds{0};

template <class A, class B>
bool same_owner(const A& a, const B& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Every kind from one state of the catalogue.
Result<std::shared_ptr<CandidateSet>> read_every_kind(sql::Db& db) {
  auto set = std::make_shared<CandidateSet>();
  Builder b(*set);
  ZV_TRY(auto tx, db.transaction());
  for (int kind = 0; kind < 3; ++kind) {
    auto rows = std::make_shared<KindCandidates>();
    ZV_TRY_VOID(read_kind(db, kind, b, *rows));
    set->kinds[kind] = std::move(rows);
  }
  ZV_TRY_VOID(tx.commit());
  return set;
}

Result<std::shared_ptr<CandidateSet>> read_on_own_connection(const fs::path& db_path) {
  std::string name = db_path.string();
  if (name.rfind("file:", 0) == 0) name = "./" + name;  // a plain path, never a URI
  ZV_TRY(sql::Db db, sql::Db::open(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  ZV_TRY_VOID(db.busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs)));
  ZV_TRY_VOID(configure_scale_pragmas(db, true));
  return read_every_kind(db);
}

}  // namespace

std::optional<std::uint32_t> CandidateSet::specialty_index(const std::string& id) const {
  for (std::uint32_t i = 0; i < specialities.size(); ++i)
    if (specialities[i] == id) return i;
  return std::nullopt;
}

Result<std::shared_ptr<const CandidateSet>> home_search_candidates(
    const std::shared_ptr<CatalogManager>& m) {
  sql::Db& db = m->conn;
  Cache& c = cache();
  CacheEntry& entry = c.entry;
  bool known;
  {
    std::lock_guard<std::mutex> l(c.mutex);
    known = entry.set && same_owner(entry.owner, m);
  }
  // Once per connection (a new catalogue manager is a new connection).
  if (!known) ZV_TRY_VOID(watch_candidate_rows(db));
  ZV_TRY(auto version, db.query_value<std::int64_t>("PRAGMA data_version"));
  ZV_TRY(auto generations, read_generations(db));
  std::shared_ptr<const CandidateSet> kept, stale;
  Generations kept_generations{};
  std::size_t full_texts = 0;
  {
    std::lock_guard<std::mutex> l(c.mutex);
    const bool same = entry.set && same_owner(entry.owner, m) && entry.data_version == version;
    if (same && entry.generations == generations) return entry.set;
    if (same && entry.set->folded.size() <= 2 * entry.full_texts + 1024) {
      kept = entry.set;
      kept_generations = entry.generations;
      full_texts = entry.full_texts;
    } else {
      // The stale set goes before the new one is read, so that the new one takes its memory
      // again instead of the process holding two sets at once and more pages with each reading.
      stale = std::move(entry.set);
      entry = CacheEntry{};
    }
  }
  stale.reset();  // outside the lock: freeing a large set takes a while
  auto set = std::make_shared<CandidateSet>();
  if (kept) {
    // Only the kinds whose rows were written are read again; the others are shared.
    set->folded = kept->folded;
    set->specialities = kept->specialities;
  }
  Builder b(*set);
  for (int kind = 0; kind < 3; ++kind) {
    if (kept && kept_generations[std::size_t(kind)] == generations[std::size_t(kind)]) {
      set->kinds[kind] = kept->kinds[kind];
      continue;
    }
    auto rows = std::make_shared<KindCandidates>();
    ZV_TRY_VOID(read_kind(db, kind, b, *rows));
    set->kinds[kind] = std::move(rows);
  }
  ++g_builds;
  std::lock_guard<std::mutex> l(c.mutex);
  entry = CacheEntry{m, version, generations, set, kept ? full_texts : set->folded.size()};
  return std::shared_ptr<const CandidateSet>(std::move(set));
}

void start_home_search_candidates(const std::shared_ptr<CatalogManager>& m) {
  sql::Db& db = m->conn;
  // Without WAL a reader holds off every writer for as long as it reads: the first search
  // reads then, on the catalogue's own connection.
  auto mode = db.query_value<std::string>("PRAGMA journal_mode");
  if (!mode || *mode != "wal") return;
  // Watched before the reading starts: what is written from here on is read again by the
  // search, what was written before is in the reading's snapshot.
  if (!watch_candidate_rows(db)) return;
  auto version = db.query_value<std::int64_t>("PRAGMA data_version");
  auto generations = read_generations(db);
  if (!version || !generations) return;
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> l(c.mutex);
    ++c.reading;
  }
  std::weak_ptr<CatalogManager> owner = m;
  std::thread([owner, path = m->config.db_path, v = *version, g = *generations] {
    auto set = read_on_own_connection(path);
    Cache& c = cache();
    std::shared_ptr<const CandidateSet> replaced;
    {
      std::lock_guard<std::mutex> l(c.mutex);
      // Kept unless the catalogue was closed or its own connection read the candidates first.
      const bool first = !(c.entry.set && same_owner(c.entry.owner, owner));
      if (set && !owner.expired() && first) {
        replaced = std::move(c.entry.set);
        const std::size_t texts = (*set)->folded.size();
        c.entry = CacheEntry{owner, v, g, std::move(*set), texts};
        ++g_builds;
      }
      --c.reading;
    }
    c.ready.notify_all();
  }).detach();
}

void wait_for_home_search_candidates() {
  Cache& c = cache();
  std::unique_lock<std::mutex> l(c.mutex);
  c.ready.wait(l, [&] { return c.reading == 0; });
}

std::uint64_t home_search_candidate_builds() { return g_builds.load(); }

}  // namespace zv::catalog
