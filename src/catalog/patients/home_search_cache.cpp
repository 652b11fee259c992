#include "home_search_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "home_search_generations.h"
#include "home_search_order.h"
#include "home_search_text_index.h"
#include "home_search_triggers.h"
#include "zelvio/catalog/patients/text_folding.h"

namespace zv::catalog {

namespace {

// Identifier, label, family name, given name, speciality, the session of a scenario pair, the
// session's rowid and the values the kind is ordered by. The speciality filter is applied in
// memory, which keeps the order of the unfiltered list. The sessions' patients are read once,
// apart: a session read beside its patient's row costs a look-up of that row per session. The
// scenario pairs are read from the filed photos alone, step by step: otherwise SQLite reads
// every live photo in session order to look up its step. Ties come in rowid order (sessions,
// off their index or a stable sort of the table) and in the grouping's order (scenarios).
constexpr const char* kCandidateQueries[3] = {
    // The patient's names are joined in memory (kLivePatients).
    "SELECT s.id, s.title, s.patient_id, NULL, s.specialty_id, NULL, s.rowid, s.created_at, "
    "s.captured_at FROM sessions s WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL "
    "ORDER BY s.created_at DESC, s.captured_at DESC",
    "SELECT cc.id, cc.title, NULL, NULL, cc.specialty_id FROM clinical_cases cc "
    "ORDER BY cc.created_at DESC",
    "SELECT s.id || ':' || sc.id, COALESCE(s.title, '') || ' ' || sc.name, p.nom, p.prenom, "
    "s.specialty_id, s.id, s.rowid, s.created_at, s.captured_at, MAX(ph.created_at) "
    "FROM shooting_scenario_steps st "
    "CROSS JOIN photos ph ON st.id = ph.scenario_step_id "
    "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
    "JOIN sessions s ON s.id = ph.session_id JOIN patients p ON p.id = s.patient_id "
    "WHERE ph.deleted_at IS NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
    "GROUP BY s.id, sc.id "
    "ORDER BY s.created_at DESC, s.captured_at DESC, MAX(ph.created_at) DESC",
};

// The same rows of the sessions written since the last reading (zv_search_sessions), in no
// order, the patients joined here.
constexpr const char* kTouchedQueries[3] = {
    "SELECT s.id, s.title, p.nom, p.prenom, s.specialty_id, NULL, s.rowid, s.created_at, "
    "s.captured_at FROM temp.zv_search_sessions t CROSS JOIN sessions s ON s.rowid = t.rowid_ "
    "JOIN patients p ON p.id = s.patient_id "
    "WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL",
    nullptr,
    "SELECT s.id || ':' || sc.id, COALESCE(s.title, '') || ' ' || sc.name, p.nom, p.prenom, "
    "s.specialty_id, s.id, s.rowid, s.created_at, s.captured_at, MAX(ph.created_at) "
    "FROM temp.zv_search_sessions t CROSS JOIN sessions s ON s.rowid = t.rowid_ "
    "JOIN patients p ON p.id = s.patient_id JOIN photos ph ON ph.session_id = s.id "
    "JOIN shooting_scenario_steps st ON st.id = ph.scenario_step_id "
    "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
    "WHERE ph.deleted_at IS NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
    "GROUP BY s.id, sc.id",
};

std::optional<std::string_view> column_text(sqlite3_stmt* st, int i) {
  // The type is asked only when there is no text: one call less a column on most rows.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (!p) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    return std::string_view();
  }
  return std::string_view(p, std::size_t(sqlite3_column_bytes(st, i)));
}

constexpr const char* kLivePatients =
    "SELECT id, nom, prenom FROM patients WHERE deleted_at IS NULL";

// The folded names of each live patient, by id.
class PatientNames {
 public:
  using Names = std::array<std::uint32_t, 2>;
  // A later row of an id already there is left out.
  void add(std::string_view id, const Names& names) {
    ids_.emplace_back(id);
    if (index_.add(std::uint32_t(ids_.size() - 1), ids_) == ids_.size() - 1)
      names_.push_back(names);
    else
      ids_.pop_back();
  }
  // Null for no live patient of that id.
  const Names* find(std::string_view id) const {
    const std::uint32_t place = index_.find(id, ids_);
    return place == kNoText ? nullptr : &names_[place];
  }

 private:
  std::vector<std::string> ids_;
  std::vector<Names> names_;
  TextIndex index_;
};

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
    out.add(*id, names);
  }
  return {};
}

// The candidate rows under `st` (columns as kCandidateQueries), appended to `out`; with
// `patients`, column 2 is the session's patient, whose names are taken from there; with
// `patient_ids`, each row's patient is kept there from column 9, to be joined later (columns 2
// and 3, the names, are then not read).
Status read_rows(sql::Stmt& st, HomeSearchKind kind, Builder& b, const PatientNames* patients,
                 KindCandidates& out,
                 std::vector<std::optional<std::string>>* patient_ids = nullptr) {
  const int values = order_values(kind);
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    sqlite3_stmt* h = st.handle();
    const auto id = column_text(h, 0);
    if (!id) return st.row().get<std::string>(0).take_error();
    SearchCandidate c;
    CandidateTexts t;
    int n = 0;
    if (patients) {
      const auto patient = column_text(h, 2);
      const PatientNames::Names* names = patient ? patients->find(*patient) : nullptr;
      if (!names) continue;  // no live patient
      if (auto title = column_text(h, 1)) t.parts[n++] = b.folded(*title);
      for (std::uint32_t name : *names)
        if (name != kNoText) t.parts[n++] = name;
    } else {
      // Names joined later are NULL here: not asked for on every row.
      const int texts = patient_ids ? 1 : 3;
      for (int i = 1; i <= texts; ++i)
        if (auto text = column_text(h, i)) t.parts[n++] = b.folded(*text);
    }
    c.id = *id;
    if (auto spec = column_text(h, 4)) t.specialty = b.specialty(*spec);
    if (kind == HomeSearchKind::Scenarios) c.session_id = column_text(h, 5).value_or("");
    if (values > 0) {
      OrderKey key;
      key.rowid = sqlite3_column_int64(h, 6);
      for (int i = 0; i < values; ++i) key.values[i] = read_order_value(h, 7 + i, out);
      out.keys.push_back(key);
    }
    if (patient_ids) patient_ids->emplace_back(column_text(h, 9));
    out.rows.push_back(std::move(c));
    out.texts.push_back(t);
  }
  return {};
}

Status read_kind(sql::Db& db, int kind, Builder& b, KindCandidates& out) {
  PatientNames patients;
  const bool sessions = kind == int(HomeSearchKind::Sessions);
  if (sessions) ZV_TRY_VOID(read_patient_names(db, b, patients));
  ZV_TRY(auto st, db.prepare(kCandidateQueries[kind]));
  return read_rows(st, HomeSearchKind(kind), b, sessions ? &patients : nullptr, out);
}

// Sorted rowids of the sessions written, with a filter that turns most other rowids away
// at once.
class TouchedSessions {
 public:
  explicit TouchedSessions(std::vector<std::int64_t> rowids) : rowids_(std::move(rowids)) {
    for (std::int64_t r : rowids_) filter_.set(std::size_t(r) % filter_.size());
  }
  bool contains(std::int64_t rowid) const {
    return filter_.test(std::size_t(rowid) % filter_.size()) &&
           std::binary_search(rowids_.begin(), rowids_.end(), rowid);
  }
  std::size_t size() const { return rowids_.size(); }

 private:
  std::vector<std::int64_t> rowids_;
  std::bitset<4096> filter_;
};

// Below this many rows, looking for the touched ones on one thread is the quicker.
constexpr std::size_t kKeysPerPart = 1 << 15;

// Where the rows of the touched sessions are, in order.
std::vector<std::size_t> touched_places(const KindCandidates& kind,
                                        const TouchedSessions& touched) {
  const std::size_t size = kind.keys.size();
  const std::size_t parts = part_count(size, kKeysPerPart);
  std::vector<std::vector<std::size_t>> found(parts);
  run_in_parts(parts, [&](std::size_t part) {
    const std::size_t end = part_begin(part + 1, parts, size);
    for (std::size_t i = part_begin(part, parts, size); i < end; ++i)
      if (touched.contains(kind.keys[i].rowid)) found[part].push_back(i);
  });
  std::vector<std::size_t> out;
  for (const auto& places : found) out.insert(out.end(), places.begin(), places.end());
  return out;
}

// The rows `fresh` (with their keys and texts, in the order `order` gives them) put in the
// place of those of the touched sessions, in the kind's order. Only the rows between the first
// and the last place that changes are merged again; those after move only when the kind grows
// or shrinks (a title or a name written leaves the rows where they were).
void merge_in_place(KindCandidates& kind, HomeSearchKind which, const TouchedSessions& touched,
                    std::vector<SearchCandidate>& fresh, const std::vector<OrderKey>& fresh_keys,
                    const std::vector<CandidateTexts>& fresh_texts,
                    const std::vector<std::size_t>& order) {
  auto& rows = kind.rows;
  auto& keys = kind.keys;
  auto& texts = kind.texts;
  const CandidateOrder before(kind, which);
  // Where a fresh row goes among the rows as they are: after every row not after it. The
  // touched rows are still in order among the others, so the search may cross them.
  const auto place_of = [&](std::size_t f) {
    std::size_t lo = 0, hi = rows.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (before(fresh[f], fresh_keys[f], rows[mid], keys[mid]))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  };
  std::vector<std::size_t> places(order.size());
  for (std::size_t j = 0; j < order.size(); ++j) places[j] = place_of(order[j]);
  // A session whose order values did not change has its row just before its fresh row's
  // place: when every session touched is found so, the rows are not walked.
  std::vector<std::size_t> gone;
  bool found = which == HomeSearchKind::Sessions && order.size() == touched.size();
  for (std::size_t j = 0; found && j < order.size(); ++j) {
    found = places[j] > 0 && keys[places[j] - 1].rowid == fresh_keys[order[j]].rowid;
    gone.push_back(places[j] - 1);
  }
  if (!found) gone = touched_places(kind, touched);
  if (gone.empty() && order.empty()) return;
  std::size_t lo = rows.size(), hi = 0;
  if (!gone.empty()) {
    lo = gone.front();
    hi = gone.back() + 1;
  }
  if (!order.empty()) {
    lo = std::min(lo, places.front());
    hi = std::max(hi, places.back());
  }
  // The rows of [lo, hi) without the touched ones, merged with the fresh rows.
  const std::size_t window = hi - lo - gone.size() + order.size();
  std::vector<SearchCandidate> merged_rows;
  std::vector<OrderKey> merged_keys;
  std::vector<CandidateTexts> merged_texts;
  merged_rows.reserve(window);
  merged_keys.reserve(window);
  merged_texts.reserve(window);
  std::size_t next_gone = 0, j = 0;
  const auto take_fresh = [&] {
    const std::size_t f = order[j++];
    merged_rows.push_back(std::move(fresh[f]));
    merged_keys.push_back(fresh_keys[f]);
    merged_texts.push_back(fresh_texts[f]);
  };
  for (std::size_t i = lo; i < hi; ++i) {
    if (next_gone < gone.size() && gone[next_gone] == i) {
      ++next_gone;
      continue;
    }
    while (j < order.size() && before(fresh[order[j]], fresh_keys[order[j]], rows[i], keys[i]))
      take_fresh();
    merged_rows.push_back(std::move(rows[i]));
    merged_keys.push_back(keys[i]);
    merged_texts.push_back(texts[i]);
  }
  while (j < order.size()) take_fresh();
  // The rows after the window, moved by as many rows as the kind grew or shrank.
  const std::size_t size = rows.size(), end = lo + window;
  if (end > hi) {
    rows.resize(size + (end - hi));
    keys.resize(size + (end - hi));
    texts.resize(size + (end - hi));
    std::move_backward(rows.begin() + std::ptrdiff_t(hi), rows.begin() + std::ptrdiff_t(size),
                       rows.end());
    std::move_backward(keys.begin() + std::ptrdiff_t(hi), keys.begin() + std::ptrdiff_t(size),
                       keys.end());
    std::move_backward(texts.begin() + std::ptrdiff_t(hi), texts.begin() + std::ptrdiff_t(size),
                       texts.end());
  } else if (end < hi) {
    std::move(rows.begin() + std::ptrdiff_t(hi), rows.end(), rows.begin() + std::ptrdiff_t(end));
    std::move(keys.begin() + std::ptrdiff_t(hi), keys.end(), keys.begin() + std::ptrdiff_t(end));
    std::move(texts.begin() + std::ptrdiff_t(hi), texts.end(), texts.begin() + std::ptrdiff_t(end));
    rows.resize(size - (hi - end));
    keys.resize(size - (hi - end));
    texts.resize(size - (hi - end));
  }
  std::move(merged_rows.begin(), merged_rows.end(), rows.begin() + std::ptrdiff_t(lo));
  std::copy(merged_keys.begin(), merged_keys.end(), keys.begin() + std::ptrdiff_t(lo));
  std::copy(merged_texts.begin(), merged_texts.end(), texts.begin() + std::ptrdiff_t(lo));
}

// `old` brought up to date in `out`: its rows of the touched sessions left out, those
// sessions' rows read again and merged in at their places. The rows of `old` are taken over
// when `owned`, else copied. Answers false, with `out` unusable, when a row read holds a value
// whose place is not kept (the kind is read whole then).
Result<bool> update_kind(sql::Db& db, int kind, Builder& b, KindCandidates& old, bool owned,
                         const TouchedSessions& touched, KindCandidates& out) {
  const auto which = HomeSearchKind(kind);
  out.odd_order = owned ? std::move(old.odd_order) : old.odd_order;
  ZV_TRY(auto st, db.prepare(kTouchedQueries[kind]));
  ZV_TRY_VOID(read_rows(st, which, b, nullptr, out));
  if (!out.ordered) return false;
  std::vector<SearchCandidate> fresh = std::move(out.rows);
  std::vector<OrderKey> fresh_keys = std::move(out.keys);
  std::vector<CandidateTexts> fresh_texts = std::move(out.texts);
  const CandidateOrder before(out, which);
  std::vector<std::size_t> order(fresh.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return before(fresh[x], fresh_keys[x], fresh[y], fresh_keys[y]);
  });
  if (owned) {
    out.rows = std::move(old.rows);
    out.keys = std::move(old.keys);
    out.texts = std::move(old.texts);
  } else {
    out.rows = old.rows;
    out.keys = old.keys;
    out.texts = old.texts;
  }
  merge_in_place(out, which, touched, fresh, fresh_keys, fresh_texts, order);
  return true;
}

struct CacheEntry {
  std::weak_ptr<CatalogManager> owner;
  std::int64_t data_version = -1;
  Generations generations{-1, -1, -1, -1};
  std::shared_ptr<const CandidateSet> set;
  // Texts of the last full reading: kinds read again since add theirs beside those no row
  // uses any more, and past twice as many the next reading is a full one.
  std::size_t full_texts = 0;
};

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
std::atomic<std::uint64_t> g_updates{0};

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

Result<sql::Db> open_reader(const fs::path& db_path) {
  // One opening at a time: the readers of a catalogue opened side by side take many times
  // longer each, and the first opened starts reading at once.
  static std::mutex opening;
  std::lock_guard<std::mutex> one_at_a_time(opening);
  std::string name = db_path.string();
  if (name.rfind("file:", 0) == 0) name = "./" + name;  // a plain path, never a URI
  ZV_TRY(sql::Db db, sql::Db::open(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  ZV_TRY_VOID(db.busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs)));
  ZV_TRY_VOID(configure_scale_pragmas(db, true));
  return db;
}

// The sessions of one piece of rowids, in rowid order (a walk of the table's own pages; the
// order's index would be walked whole for every piece), sorted afterwards, their patients to
// be joined.
constexpr const char* kSessionRangeQuery =
    "SELECT s.id, s.title, NULL, NULL, s.specialty_id, NULL, s.rowid, s.created_at, s.captured_at, "
    "s.patient_id FROM sessions s WHERE s.rowid BETWEEN ?1 AND ?2 AND s.specialty_id IS NOT NULL "
    "AND s.deleted_at IS NULL";

// Pieces of rowids per reader of sessions, and the most rows made room for before reading.
constexpr std::int64_t kPiecesPerReader = 8;
constexpr std::int64_t kRoomAtMost = 1 << 20;

// The sessions' rowids cut in pieces, each handed to the first reader free: a reader that gets
// less of the processor than the others reads fewer pieces.
class RowidPieces {
 public:
  RowidPieces(std::int64_t lo, std::int64_t hi, std::int64_t count)
      : lo_(lo), hi_(hi), count_(count), step_((hi - lo) / count + 1) {}
  bool take(std::int64_t& first, std::int64_t& last) {
    const std::int64_t i = next_.fetch_add(1);
    if (i >= count_) return false;
    first = lo_ + i * step_;
    last = i + 1 == count_ ? hi_ : lo_ + (i + 1) * step_ - 1;
    return true;
  }

 private:
  const std::int64_t lo_, hi_, count_, step_;
  std::atomic<std::int64_t> next_{0};
};

// The sessions one reader read, from the pieces it took.
struct SessionRange {
  CandidateSet texts;  // the folded titles and the specialities its rows point into
  // Each row's title in parts[0] (a text of `texts`), its patient's names in parts[1] and
  // parts[2] (texts of the set the patients were read into).
  KindCandidates kind;
  std::vector<std::optional<std::string>> patients;  // each row's, until joined
  // The rows of live patients, in the kind's order (the rows stay as read: fresh memory costs
  // more here than the indirection).
  std::vector<std::uint32_t> order;
  Status status;
};

// The patients' names, read once for every range.
struct SharedNames {
  std::mutex mutex;
  std::condition_variable read;
  bool done = false;
  bool ok = false;
  PatientNames names;

  void finish(bool success) {
    {
      std::lock_guard<std::mutex> l(mutex);
      done = true;
      ok = success;
    }
    read.notify_all();
  }
  // Null when they could not be read.
  const PatientNames* wait() {
    std::unique_lock<std::mutex> l(mutex);
    read.wait(l, [&] { return done; });
    return ok ? &names : nullptr;
  }
};

// The pieces taken from `pieces` while there are any, read on `db` into `r`.
void read_session_pieces(sql::Db& db, RowidPieces& pieces, SessionRange& r) {
  r.status = [&]() -> Status {
    Builder b(r.texts);
    ZV_TRY(auto tx, db.transaction());
    ZV_TRY(auto st, db.prepare(kSessionRangeQuery));
    std::int64_t first = 0, last = 0;
    while (pieces.take(first, last)) {
      st.reset();
      ZV_TRY_VOID(st.bind_all({first, last}));
      ZV_TRY_VOID(read_rows(st, HomeSearchKind::Sessions, b, nullptr, r.kind, &r.patients));
    }
    return tx.commit();
  }();
}

// The rows' patients joined (the rows of no live patient left out), in the kind's order. Rows
// holding a value whose place is not kept are left unsorted: the whole is read again by
// SQLite then.
void join_and_sort(SessionRange& r, const PatientNames& names) {
  auto& rows = r.kind.rows;
  auto& keys = r.kind.keys;
  // In rowid order a patient's sessions mostly follow one another: one look-up for them all.
  std::vector<std::uint32_t>& order = r.order;
  order.reserve(rows.size());
  const std::string* last = nullptr;
  const PatientNames::Names* last_names = nullptr;
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    const auto& patient = r.patients[i];
    if (!patient) continue;  // no live patient
    if (!last || *last != *patient) {
      last = &*patient;
      last_names = names.find(*last);
    }
    if (!last_names) continue;  // no live patient
    r.kind.texts[i].parts[1] = (*last_names)[0];
    r.kind.texts[i].parts[2] = (*last_names)[1];
    order.push_back(i);
  }
  if (r.kind.odd_order.empty()) {
    // Dates and NULLs only: their packed values order as the texts (NULL first), newest first,
    // ties in rowid order.
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
      const OrderKey& a = keys[x];
      const OrderKey& b = keys[y];
      if (a.values[0] != b.values[0]) return a.values[0] > b.values[0];
      if (a.values[1] != b.values[1]) return a.values[1] > b.values[1];
      return a.rowid < b.rowid;
    });
  } else {
    const CandidateOrder before(r.kind, HomeSearchKind::Sessions);
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
      return before(rows[x], keys[x], rows[y], keys[y]);
    });
  }
}

// A reader of its own: pieces while there are any, then its rows joined once the names are.
void read_sessions(const fs::path& path, RowidPieces& pieces, SharedNames& shared,
                   SessionRange& r) {
  auto db = open_reader(path);
  if (!db) {
    r.status = std::move(db).take_error();
    return;
  }
  read_session_pieces(*db, pieces, r);
  const PatientNames* names = shared.wait();
  if (r.status && names && r.kind.ordered) join_and_sort(r, *names);
}

// The patients' names (handed to the ranges as soon as read), the cases and the scenario
// sessions, on `db`.
Status read_all_but_sessions(sql::Db& db, CandidateSet& set, SharedNames& shared) {
  bool named = false;
  Status status = [&]() -> Status {
    Builder b(set);
    ZV_TRY(auto tx, db.transaction());
    ZV_TRY_VOID(read_patient_names(db, b, shared.names));
    named = true;
    shared.finish(true);
    for (int kind = 1; kind < 3; ++kind) {
      auto rows = std::make_shared<KindCandidates>();
      ZV_TRY_VOID(read_kind(db, kind, b, *rows));
      set.kinds[kind] = std::move(rows);
    }
    return tx.commit();
  }();
  if (!named) shared.finish(false);
  return status;
}

// Where each range's texts and specialities are in `set` (`Cursor::folded`, `::specialities`),
// those not there yet added. The ranges hold few distinct titles and the set many names:
// the titles are indexed, and the names looked up among them.
template <class Cursor>
void join_range_texts(CandidateSet& set, const std::vector<SessionRange>& ranges,
                      std::vector<Cursor>& cursors) {
  Index titles;
  for (const SessionRange& r : ranges)
    for (const std::string& f : r.texts.folded) titles.emplace(f, kNoText);
  for (std::uint32_t i = 0; i < set.folded.size() && !titles.empty(); ++i)
    if (auto it = titles.find(set.folded[i]); it != titles.end() && it->second == kNoText)
      it->second = i;
  Index specialities;
  for (std::uint32_t i = 0; i < set.specialities.size(); ++i)
    specialities.emplace(set.specialities[i], i);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    for (const std::string& f : ranges[i].texts.folded) {
      std::uint32_t& slot = titles.find(f)->second;
      if (slot == kNoText) {
        slot = std::uint32_t(set.folded.size());
        set.folded.push_back(f);
      }
      cursors[i].folded.push_back(slot);
    }
    for (const std::string& id : ranges[i].texts.specialities) {
      auto [it, added] = specialities.emplace(id, std::uint32_t(set.specialities.size()));
      if (added) set.specialities.push_back(id);
      cursors[i].specialities.push_back(it->second);
    }
  }
}

// The ranges merged in their order into the sessions of `set`, their texts joined to those
// of `set` and their patients' names put beside their titles. The merge is cut at a few rows
// taken from every range, into pieces merged side by side, each into its own place.
void merge_session_ranges(CandidateSet& set, std::vector<SessionRange>& ranges,
                          std::shared_ptr<KindCandidates> out) {
  struct Cursor {
    std::int64_t odd_offset = 0;
    std::vector<std::uint32_t> folded, specialities;
  };
  std::vector<Cursor> cursors(ranges.size());
  join_range_texts(set, ranges, cursors);
  std::size_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SessionRange& r = ranges[i];
    cursors[i].odd_offset = std::int64_t(out->odd_order.size());
    for (std::string& odd : r.kind.odd_order) out->odd_order.push_back(std::move(odd));
    // Odd values point into the joined list from here on.
    for (OrderKey& key : r.kind.keys)
      for (std::int64_t& v : key.values)
        if (v <= -2) v -= cursors[i].odd_offset;
    total += r.order.size();
  }
  out->rows.resize(total);
  out->keys.resize(total);
  out->texts.resize(total);
  // Made room for rows that a range did not hold (rowids of rows gone, sessions of no
  // speciality or in the trash): not kept with the candidates.
  if (out->rows.capacity() > total + total / 4) {
    out->rows.shrink_to_fit();
    out->keys.shrink_to_fit();
    out->texts.shrink_to_fit();
  }
  const CandidateOrder before(*out, HomeSearchKind::Sessions);
  const std::size_t n_ranges = ranges.size();

  // Where the pieces end: rows sampled evenly from every range, sorted, taken evenly.
  struct At {
    std::size_t range, row;
  };
  const auto at_before = [&](const At& x, const At& y) {
    const SessionRange& a = ranges[x.range];
    const SessionRange& b = ranges[y.range];
    return before(a.kind.rows[a.order[x.row]], a.kind.keys[a.order[x.row]],
                  b.kind.rows[b.order[y.row]], b.kind.keys[b.order[y.row]]);
  };
  constexpr std::size_t kSamplesPerRange = 16;
  std::vector<At> samples;
  for (std::size_t i = 0; i < n_ranges; ++i) {
    const std::size_t n = ranges[i].order.size();
    for (std::size_t k = 1; k <= kSamplesPerRange && n > 0; ++k)
      samples.push_back({i, std::min(n - 1, k * n / (kSamplesPerRange + 1))});
  }
  std::sort(samples.begin(), samples.end(), at_before);
  const std::size_t pieces = std::max<std::size_t>(1, std::min(n_ranges, samples.size()));
  // bounds[p][i]: the first row of range i in piece p (rows before the piece's last sample).
  std::vector<std::vector<std::size_t>> bounds(pieces + 1, std::vector<std::size_t>(n_ranges));
  for (std::size_t i = 0; i < n_ranges; ++i) bounds[pieces][i] = ranges[i].order.size();
  for (std::size_t p = 1; p < pieces; ++p) {
    const At pivot = samples[p * samples.size() / pieces];
    for (std::size_t i = 0; i < n_ranges; ++i) {
      std::size_t lo = bounds[p - 1][i], hi = ranges[i].order.size();
      while (lo < hi) {  // rows of range i that come before the pivot
        const std::size_t mid = lo + (hi - lo) / 2;
        if (at_before({i, mid}, pivot))
          lo = mid + 1;
        else
          hi = mid;
      }
      bounds[p][i] = lo;
    }
  }

  const auto merge_piece = [&](std::size_t p) {
    std::size_t place = 0;
    for (std::size_t i = 0; i < n_ranges; ++i) place += bounds[p][i];
    std::vector<std::size_t> next = bounds[p];
    const std::vector<std::size_t>& end = bounds[p + 1];
    while (true) {
      std::size_t best = n_ranges;
      for (std::size_t i = 0; i < n_ranges; ++i) {
        if (next[i] == end[i]) continue;
        if (best == n_ranges || at_before({i, next[i]}, {best, next[best]})) best = i;
      }
      if (best == n_ranges) break;
      const Cursor& cur = cursors[best];
      SessionRange& r = ranges[best];
      const std::size_t n = r.order[next[best]++];
      CandidateTexts t = r.kind.texts[n];
      const std::uint32_t title = t.parts[0];
      int parts = 0;
      if (title != kNoText) t.parts[parts++] = cur.folded[title];
      for (std::uint32_t name : {t.parts[1], t.parts[2]})
        if (name != kNoText) t.parts[parts++] = name;
      while (parts < 3) t.parts[parts++] = kNoText;
      if (t.specialty != kNoText) t.specialty = cur.specialities[t.specialty];
      out->rows[place] = std::move(r.kind.rows[n]);
      out->keys[place] = r.kind.keys[n];
      out->texts[place] = t;
      ++place;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t p = 1; p < pieces; ++p) threads.emplace_back(merge_piece, p);
  merge_piece(0);
  for (std::thread& t : threads) t.join();
  set.kinds[int(HomeSearchKind::Sessions)] = std::move(out);
}

// Every kind read at an opening: the sessions in pieces of rowids, read by several readers on
// connections and threads of their own, beside the rest; the reader of the rest reads pieces
// too once done. The readers may see states apart by a commit of another program; that commit
// changes the data version watched, and the first search reads again.
Result<std::shared_ptr<CandidateSet>> read_in_ranges(const fs::path& db_path,
                                                     const RangeSplit& split) {
  ZV_TRY(auto db, open_reader(db_path));
  ZV_TRY(const std::int64_t lo,
         db.query_value<std::int64_t>("SELECT COALESCE(MIN(rowid), 0) FROM sessions"));
  ZV_TRY(const std::int64_t hi,
         db.query_value<std::int64_t>("SELECT COALESCE(MAX(rowid), 0) FROM sessions"));
  const std::int64_t readers = std::clamp<std::int64_t>((hi - lo) / split.sessions_per_range, 1,
                                                        std::max(1, split.most_ranges));
  if (readers == 1) return read_every_kind(db);
  RowidPieces pieces(lo, hi, readers * kPiecesPerReader);
  // The last one is the reader of the rest.
  std::vector<SessionRange> ranges(static_cast<std::size_t>(readers + 1));
  // As many rows as rowids at most, shared evenly: read without growing (and touching) the
  // vectors again, as a rule.
  const auto rowids = std::size_t(std::min<std::int64_t>(hi - lo + 1, kRoomAtMost));
  for (SessionRange& r : ranges) {
    const std::size_t share = rowids / ranges.size() + rowids / ranges.size() / 2;
    r.kind.rows.reserve(share);
    r.kind.keys.reserve(share);
    r.kind.texts.reserve(share);
    r.patients.reserve(share);
  }
  SharedNames shared;
  std::vector<std::thread> threads;
  for (std::int64_t i = 0; i < readers; ++i) {
    SessionRange& r = ranges[std::size_t(i)];
    threads.emplace_back(
        [&db_path, &pieces, &shared, &r] { read_sessions(db_path, pieces, shared, r); });
  }
  // Room for the merged sessions, made while the rows are read: as many as there are sessions
  // (rowids may lie far apart), or as rowids when they cannot be counted.
  auto sessions = std::make_shared<KindCandidates>();
  std::thread room([&db_path, &sessions, rowids] {
    std::size_t n = rowids;
    if (auto counter = open_reader(db_path)) {
      if (auto count = counter->query_value<std::int64_t>("SELECT count(*) FROM sessions"))
        n = std::min(n, std::size_t(std::max<std::int64_t>(*count, 0)));
    }
    sessions->rows.resize(n);
    sessions->keys.resize(n);
    sessions->texts.resize(n);
  });
  // Every reader waits for the names: they are read first, on the connection already open.
  auto set = std::make_shared<CandidateSet>();
  Status rest = read_all_but_sessions(db, *set, shared);
  if (rest) {
    SessionRange& mine = ranges.back();
    read_session_pieces(db, pieces, mine);
    if (mine.status && mine.kind.ordered) join_and_sort(mine, shared.names);
  }
  for (std::thread& t : threads) t.join();
  room.join();
  ZV_TRY_VOID(std::move(rest));
  bool ordered = true;
  for (SessionRange& r : ranges) {
    ZV_TRY_VOID(std::move(r.status));
    ordered = ordered && r.kind.ordered;
  }
  // A value whose place among texts is not kept: SQLite orders the whole.
  if (!ordered) return read_every_kind(db);
  merge_session_ranges(*set, ranges, std::move(sessions));
  return set;
}

// Past this many sessions touched, reading the kind whole is the cheaper.
bool too_many_touched(std::size_t touched, std::size_t rows) {
  return touched > std::max<std::size_t>(256, rows / 16);
}

// The set after writes on this connection: each kind whose counter moved is brought up to
// date from `kept` (its generations `before`), or read whole, the others shared. `owned`: the
// cache alone holds `kept`, whose rows may then be moved.
Result<std::shared_ptr<CandidateSet>> read_changed_kinds(sql::Db& db, const CandidateSet* kept,
                                                         bool owned, const Generations& before,
                                                         const Generations& now) {
  auto set = std::make_shared<CandidateSet>();
  if (kept) {
    // Only the kinds whose rows were written are read again; the others are shared.
    // Not a conditional expression: its const branch would make it a copy either way.
    if (owned)
      set->folded = std::move(const_cast<CandidateSet&>(*kept).folded);
    else
      set->folded = kept->folded;
    set->specialities = kept->specialities;
  }
  Builder b(*set, /*index_texts=*/false);
  std::optional<TouchedSessions> touched;
  for (int kind = 0; kind < 3; ++kind) {
    const auto k = std::size_t(kind);
    if (kept && before[k] == now[k]) {
      set->kinds[kind] = kept->kinds[kind];
      continue;
    }
    auto rows = std::make_shared<KindCandidates>();
    const bool whole_scenarios =
        kind == int(HomeSearchKind::Scenarios) && before[kScenarioTables] != now[kScenarioTables];
    if (kept && kTouchedQueries[kind] && !whole_scenarios && kept->kinds[kind]->ordered) {
      if (!touched) {
        ZV_TRY(auto rowids, read_touched_sessions(db));
        touched.emplace(std::move(rowids));
      }
      auto& old = const_cast<KindCandidates&>(*kept->kinds[kind]);
      if (!too_many_touched(touched->size(), old.rows.size())) {
        const bool mine = owned && kept->kinds[kind].use_count() == 1;
        ZV_TRY(bool applied, update_kind(db, kind, b, old, mine, *touched, *rows));
        if (applied) {
          set->kinds[kind] = std::move(rows);
          ++g_updates;
          continue;
        }
        rows = std::make_shared<KindCandidates>();
      }
    }
    b.index_texts();  // a kind read whole meets most texts again
    ZV_TRY_VOID(read_kind(db, kind, b, *rows));
    set->kinds[kind] = std::move(rows);
  }
  // What the set now holds is no longer to be read again.
  ZV_TRY_VOID(db.exec("DELETE FROM temp.zv_search_sessions"));
  return set;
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
  bool owned = false;
  {
    std::lock_guard<std::mutex> l(c.mutex);
    const bool same = entry.set && same_owner(entry.owner, m) && entry.data_version == version;
    if (same && entry.generations == generations) return entry.set;
    if (same && entry.set->folded.size() <= 2 * entry.full_texts + 1024) {
      kept = entry.set;
      kept_generations = entry.generations;
      full_texts = entry.full_texts;
      // Held by the entry and here only: nothing else reads it (searches hold the catalogue
      // lock, as the caller does), so its rows may be moved into the new set.
      owned = kept.use_count() == 2;
    } else {
      // The stale set goes before the new one is read, so that the new one takes its memory
      // again instead of the process holding two sets at once and more pages with each reading.
      stale = std::move(entry.set);
      entry = CacheEntry{};
    }
  }
  stale.reset();  // outside the lock: freeing a large set takes a while
  auto set = read_changed_kinds(db, kept.get(), owned, kept_generations, generations);
  std::lock_guard<std::mutex> l(c.mutex);
  if (!set) {
    // Rows of the kept set may have been moved already: the next search reads everything.
    if (kept) entry = CacheEntry{};
    return std::move(set).take_error();
  }
  ++g_builds;
  entry = CacheEntry{m, version, generations, *set, kept ? full_texts : (*set)->folded.size()};
  return std::shared_ptr<const CandidateSet>(std::move(*set));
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
    auto set = read_in_ranges(path, RangeSplit{});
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

std::uint64_t home_search_candidate_updates() { return g_updates.load(); }

Result<std::shared_ptr<const CandidateSet>> read_home_search_candidates_in_ranges(
    const fs::path& db_path, const RangeSplit& split) {
  ZV_TRY(auto set, read_in_ranges(db_path, split));
  return std::shared_ptr<const CandidateSet>(std::move(set));
}

Result<std::shared_ptr<const CandidateSet>> read_home_search_candidates(sql::Db& db) {
  ZV_TRY(auto set, read_every_kind(db));
  return std::shared_ptr<const CandidateSet>(std::move(set));
}

}  // namespace zv::catalog
