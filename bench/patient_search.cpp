// The searches a user types into: the home search, the patient list with a search text and
// the search of patients by name, on a catalogue of 20,000 patients, 200,000 sessions, 2,000
// clinical cases and 10,000 scenario sessions (a tenth of that with ZELVIO_BENCH_SMOKE). Each
// benchmark reports the median latency of one call, the figure a keystroke waits for; one
// reports the memory over repeated readings of the home search's candidates.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zelvio/catalog/patients/home_search.h"
#include "zelvio/catalog/patients/name_matching.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/patients/patients_commands.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/open_hook.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::catalog;

bool smoke() { return getenv("ZELVIO_BENCH_SMOKE") != nullptr; }
int patients_count() { return smoke() ? 2'000 : 20'000; }
constexpr int kSessionsPerPatient = 10;
constexpr int kSpecialities = 9;

const char* const kNoms[] = {"Martin",  "Bernard",  "Dubois",  "Thomas", "Robert",    "Richard",
                             "Petit",   "Durand",   "Leroy",   "Moreau", "Simon",     "Laurent",
                             "Lefèvre", "Michel",   "Garcia",  "David",  "Bertrand",  "Roux",
                             "Vincent", "Fournier", "Morel",   "Girard", "André",     "Lefèbvre",
                             "Mercier", "Dupont",   "Lambert", "Bonnet", "François",  "Martinez",
                             "Müller",  "O'Brien",  "Le Gall", "Nguyễn", "Chevalier", "Gauthier"};
const char* const kPrenoms[] = {"Léa",      "Hugo",        "Chloé",  "Lucas",  "Inès",    "Louis",
                                "Jade",     "Gabriel",     "Zoé",    "Jules",  "Éloïse",  "Arthur",
                                "Anaïs",    "Raphaël",     "Manon",  "Noé",    "Camille", "Paul",
                                "Lætitia",  "Jean-Pierre", "Aurèle", "Maëlys", "Théo",    "Océane",
                                "Baptiste", "Clément"};
const char* const kTitles[] = {
    "Bilan initial", "Contrôle", "Suivi orthodontique", "Pose de l'appareil",
    "Dépose",        "Urgence",  "Photos extra-orales", "Séance de contrôle"};

template <class A>
constexpr int size_of(const A& a) {
  return int(std::size(a));
}

struct Catalogue {
  fs::path dir;
  CatalogState state;
  std::string error;
  ~Catalogue() {
    *state.inner.lock_ignoring_poison() = nullptr;
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Status fill(sql::Db& db) {
  ZV_TRY(auto tx, db.transaction(sql::TxKind::Immediate));
  ZV_TRY(auto patient, db.prepare("INSERT INTO patients (id, nom, prenom, date_naissance) "
                                  "VALUES (?1, ?2, ?3, ?4)"));
  ZV_TRY(auto session, db.prepare("INSERT INTO sessions (id, patient_id, title, specialty_id, "
                                  "created_at, captured_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
  ZV_TRY(auto scenario, db.prepare("INSERT INTO shooting_scenarios (id, name) VALUES (?1, ?2)"));
  ZV_TRY(auto step, db.prepare("INSERT INTO shooting_scenario_steps (id, scenario_id, name, "
                               "position) VALUES (?1, ?2, 'Étape', ?3)"));
  ZV_TRY(auto photo, db.prepare("INSERT INTO photos (id, session_id, scenario_step_id) "
                                "VALUES (?1, ?2, ?3)"));
  ZV_TRY(auto clinical_case, db.prepare("INSERT INTO clinical_cases (id, title, specialty_id, "
                                        "photo_ids) VALUES (?1, ?2, ?3, '[]')"));
  for (int s = 0; s < 4; ++s) {
    scenario.reset();
    ZV_TRY_VOID(scenario.bind_all({"sc" + std::to_string(s), "Scénario " + std::to_string(s)}));
    ZV_TRY_VOID(scenario.step());
    for (int k = 0; k < 6; ++k) {
      step.reset();
      ZV_TRY_VOID(step.bind_all(
          {"st" + std::to_string(s) + "-" + std::to_string(k), "sc" + std::to_string(s), k}));
      ZV_TRY_VOID(step.step());
    }
  }
  const int n = patients_count();
  // One clinical case for ten patients, titled after a patient.
  for (int k = 0; k < n / 10; ++k) {
    clinical_case.reset();
    ZV_TRY_VOID(clinical_case.bind_all(
        {"case_" + std::to_string(k),
         std::string("Cas ") + kNoms[k % size_of(kNoms)] + " " + kTitles[k % size_of(kTitles)],
         "spec" + std::to_string(k % kSpecialities)}));
    ZV_TRY_VOID(clinical_case.step());
  }
  for (int p = 0; p < n; ++p) {
    const std::string pid = "patient-" + std::to_string(p);
    patient.reset();
    ZV_TRY_VOID(patient.bind_all({pid, kNoms[p % size_of(kNoms)],
                                  kPrenoms[(p / size_of(kNoms)) % size_of(kPrenoms)],
                                  "19" + std::to_string(50 + p % 50) + "-0" +
                                      std::to_string(1 + p % 9) + "-1" + std::to_string(p % 10)}));
    ZV_TRY_VOID(patient.step());
    for (int s = 0; s < kSessionsPerPatient; ++s) {
      const int k = p * kSessionsPerPatient + s;
      const std::string sid = "session-" + std::to_string(k);
      char when[32];
      snprintf(when, sizeof when, "20%02d-%02d-%02d 10:%02d:%02d", 15 + k % 10, 1 + k % 12,
               1 + k % 28, k % 60, (k / 60) % 60);
      session.reset();
      ZV_TRY_VOID(session.bind_all({sid, pid, kTitles[k % size_of(kTitles)],
                                    "spec" + std::to_string(k % kSpecialities), when}));
      ZV_TRY_VOID(session.step());
      // One session in twenty follows a scenario, with two filed photos.
      if (k % 20 == 0) {
        for (int f = 0; f < 2; ++f) {
          photo.reset();
          ZV_TRY_VOID(photo.bind_all({"photo-" + std::to_string(k) + "-" + std::to_string(f), sid,
                                      "st" + std::to_string(k % 4) + "-" + std::to_string(f)}));
          ZV_TRY_VOID(photo.step());
        }
      }
    }
  }
  return tx.commit();
}

Catalogue& catalogue() {
  static Catalogue c;
  static const bool built = [] {
    std::string tmpl = (fs::temp_directory_path() / "zelvio-bench-patients-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      c.error = "cannot make a folder";
      return false;
    }
    c.dir = tmpl;
    fs::create_directories(c.dir / "media");
    auto db = sql::Db::open((c.dir / "catalog.db").string());
    if (!db) return c.error = db.error(), false;
    if (auto r = db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"); !r)
      return c.error = r.error(), false;
    if (auto r = run_migrations(*db, {c.dir, std::nullopt}); !r) return c.error = r.error(), false;
    if (auto r = fill(*db); !r) return c.error = r.error(), false;
    *c.state.inner.lock_ignoring_poison() =
        std::make_shared<CatalogManager>(new_catalog_config(c.dir), std::move(*db));
    return true;
  }();
  (void)built;
  return c;
}

// Runs `call` once per iteration and reports the median of the calls' durations. The first
// call is not counted: it reads the home search's candidates, which the next calls find kept
// (BM_HomeSearchAfterChange measures that reading). `before` runs untimed before each call.
template <class F, class B = void (*)(CatalogState&)>
void run_median(
    benchmark::State& state, F&& call, B before = [](CatalogState&) {}) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  if (std::string error = call(c.state); !error.empty()) return state.SkipWithError(error.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    before(c.state);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::string error = call(c.state);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  std::nth_element(ms.begin(), ms.begin() + long(ms.size() / 2), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["patients"] = patients_count();
  state.counters["sessions"] = patients_count() * kSessionsPerPatient;
}

// The texts typed, one character at a time, then words that match across kinds.
const char* const kHomeQueries[] = {"m",         "ma",       "mar",    "mart", "martin",
                                    "martin pa", "contrôle", "eloise", "zz"};

void BM_HomeSearch(benchmark::State& state) {
  const char* query = kHomeQueries[state.range(0)];
  state.SetLabel(query);
  run_median(state, [&](CatalogState& s) {
    auto r = home_search(
        s, HomeSearchQuery{query, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    return r ? std::string() : r.error();
  });
}
BENCHMARK(BM_HomeSearch)->DenseRange(0, size_of(kHomeQueries) - 1)->Unit(benchmark::kMillisecond);

// One kind at a time, to tell the matching from the reading of each kind's page records.
void BM_HomeSearchOneKind(benchmark::State& state) {
  const char* const kinds[] = {"sessions", "cases", "scenarios"};
  const char* kind = kinds[state.range(0)];
  state.SetLabel(std::string("martin, ") + kind);
  run_median(state, [&](CatalogState& s) {
    auto r = home_search(
        s, HomeSearchQuery{"martin", std::nullopt, std::string(kind), std::nullopt, std::nullopt});
    return r ? std::string() : r.error();
  });
}
BENCHMARK(BM_HomeSearchOneKind)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The first search after a change of the catalogue brings the candidates up to date.
// "martin" searched after `write` ran on the catalogue's connection, as a command would.
void search_after(benchmark::State& state, const char* write) {
  run_median(
      state,
      [](CatalogState& s) {
        auto r = home_search(
            s, HomeSearchQuery{"martin", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        return r ? std::string() : r.error();
      },
      [write](CatalogState& s) {
        auto g = s.inner.lock_ignoring_poison();
        (void)(*g)->conn.exec(write);
      });
}

// After a write that changes no searched text (an opening count): the candidates are kept.
void BM_HomeSearchAfterOpening(benchmark::State& state) {
  search_after(state, "UPDATE patients SET open_count = open_count + 1 WHERE rowid = 1");
}
BENCHMARK(BM_HomeSearchAfterOpening)->Unit(benchmark::kMillisecond);

// After a session's title changed: that session is read again.
void BM_HomeSearchAfterChange(benchmark::State& state) {
  search_after(state, "UPDATE sessions SET title = COALESCE(title, '') || 'x' WHERE rowid = 1");
}
BENCHMARK(BM_HomeSearchAfterChange)->Unit(benchmark::kMillisecond);

// After a patient's family name changed: the patient's sessions are read again.
void BM_HomeSearchAfterPatientChange(benchmark::State& state) {
  search_after(state, "UPDATE patients SET nom = nom || 'x' WHERE rowid = 1");
}
BENCHMARK(BM_HomeSearchAfterPatientChange)->Unit(benchmark::kMillisecond);

// The anchor: the sessions' folded texts (title, family name, given name) in an in-memory
// table, matched by LIKE in their order, counted and the first page kept.
struct LikeAnchor {
  sql::Db db;
  sql::Stmt query;
};

Result<LikeAnchor> make_like_anchor(sql::Db& catalogue) {
  ZV_TRY(auto db, sql::Db::open(":memory:"));
  ZV_TRY_VOID(
      db.exec("CREATE TABLE folded (id TEXT, text TEXT, created_at TEXT, captured_at TEXT)"));
  ZV_TRY(auto tx, db.transaction(sql::TxKind::Immediate));
  ZV_TRY(auto insert, db.prepare("INSERT INTO folded VALUES (?1, ?2, ?3, ?4)"));
  ZV_TRY(auto read,
         catalogue.prepare("SELECT s.id, COALESCE(s.title || ' ', '') || p.nom || ' ' || p.prenom, "
                           "s.created_at, s.captured_at FROM sessions s JOIN patients p ON p.id = "
                           "s.patient_id WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL "
                           "AND p.deleted_at IS NULL ORDER BY s.rowid"));
  while (true) {
    ZV_TRY(bool has_row, read.step());
    if (!has_row) break;
    const sql::Row row = read.row();
    ZV_TRY(auto id, row.get<std::string>(0));
    ZV_TRY(auto text, row.get<std::string>(1));
    ZV_TRY(auto created, row.get<std::string>(2));
    ZV_TRY(auto captured, row.get<std::string>(3));
    insert.reset();
    ZV_TRY_VOID(insert.bind_all({id, fold_name(text), created, captured}));
    ZV_TRY_VOID(insert.step());
  }
  ZV_TRY_VOID(tx.commit());
  ZV_TRY(auto query, db.prepare("SELECT id FROM folded WHERE text LIKE ?1 "
                                "ORDER BY created_at DESC, captured_at DESC"));
  return LikeAnchor{std::move(db), std::move(query)};
}

// The anchor's answer to "martin": the count and the first 20 identifiers.
std::string like_anchor_search(LikeAnchor& a) {
  a.query.reset();
  if (auto r = a.query.bind_all({std::string("%martin%")}); !r) return r.error();
  std::vector<std::string> page;
  std::uint64_t total = 0;
  while (true) {
    auto has_row = a.query.step();
    if (!has_row) return has_row.error();
    if (!*has_row) break;
    if (page.size() < 20) page.push_back(a.query.row().get<std::string>(0).value_or(""));
    ++total;
  }
  benchmark::DoNotOptimize(total);
  return {};
}

// "martin" after each kind of write, timed beside the anchor in the same iteration: 0 an
// opening count (nothing to read again), 1 a session's title, 2 a patient's family name, 3 a
// photo imported.
void BM_HomeSearchAfterWriteVsAnchor(benchmark::State& state) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const char* const labels[] = {"opening count", "session title", "patient name", "photo import"};
  state.SetLabel(labels[state.range(0)]);
  static int n = 0;
  auto write = [&](sql::Db& db) {
    const std::string k = std::to_string(n++);
    switch (state.range(0)) {
      case 0:
        return db.exec("UPDATE patients SET open_count = open_count + 1 WHERE rowid = 1");
      case 1:
        return db.exec("UPDATE sessions SET title = 'Séance " + k + "' WHERE rowid = 7");
      case 2:
        return db.exec("UPDATE patients SET prenom = 'Marie" + k + "' WHERE rowid = 3");
      default:
        return db.exec("INSERT INTO photos (id, session_id) VALUES ('bench-vs-" + k +
                       "', 'session-42')");
    }
  };
  auto search = [&] {
    auto r = home_search(
        c.state, HomeSearchQuery{"martin", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    return r ? std::string() : r.error();
  };
  Result<LikeAnchor> anchor = [&] {
    auto g = c.state.inner.lock_ignoring_poison();
    return make_like_anchor((*g)->conn);
  }();
  if (!anchor) return state.SkipWithError(anchor.error().c_str());
  if (auto e = search(); !e.empty()) return state.SkipWithError(e.c_str());
  std::vector<double> ours, like;
  auto ms_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  for (auto _ : state) {
    {
      auto g = c.state.inner.lock_ignoring_poison();
      if (auto w = write((*g)->conn); !w) return state.SkipWithError(w.error().c_str());
    }
    auto start = std::chrono::steady_clock::now();
    if (auto e = search(); !e.empty()) return state.SkipWithError(e.c_str());
    ours.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    if (auto e = like_anchor_search(*anchor); !e.empty()) return state.SkipWithError(e.c_str());
    like.push_back(ms_since(start));
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["median_ms"] = median(ours);
  state.counters["anchor_median_ms"] = median(like);
  state.counters["ratio"] = state.counters["median_ms"] / state.counters["anchor_median_ms"];
  state.counters["sessions"] = patients_count() * kSessionsPerPatient;
}
BENCHMARK(BM_HomeSearchAfterWriteVsAnchor)
    ->DenseRange(0, 3)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

// The first search after an opening: the new manager installed, then "martin" searched. 0: the
// search reads the candidates itself; 1: the opening's hook has started reading them on a
// connection of its own, and the search, at once, waits for the rest (both timed from the
// opening); 2: as 1, the search typed two seconds later (only the search timed).
void BM_HomeSearchFirstAfterOpening(benchmark::State& state) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const bool started = state.range(0) != 0;
  const bool later = state.range(0) == 2;
  const char* const labels[] = {"read by the search", "read from the opening, searched at once",
                                "read from the opening, searched 2 s later"};
  state.SetLabel(labels[state.range(0)]);
  static const bool hooked = [] {
    cmd::Registry r;
    register_patients_subsystem_commands(r);
    return true;
  }();
  (void)hooked;
  std::vector<double> ms;
  for (auto _ : state) {
    auto db = sql::Db::open((c.dir / "catalog.db").string());
    if (!db) return state.SkipWithError(db.error().c_str());
    if (auto r = db->exec("PRAGMA journal_mode = WAL;"); !r)
      return state.SkipWithError(r.error().c_str());
    if (auto r = configure_scale_pragmas(*db, true); !r)
      return state.SkipWithError(r.error().c_str());
    auto start = std::chrono::steady_clock::now();
    auto m = std::make_shared<CatalogManager>(new_catalog_config(c.dir), std::move(*db));
    if (started) run_catalog_open_hook(m);
    (void)install_catalog(c.state, std::move(m));
    if (later) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      start = std::chrono::steady_clock::now();
    }
    auto r = home_search(
        c.state, HomeSearchQuery{"martin", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!r) return state.SkipWithError(r.error().c_str());
  }
  std::nth_element(ms.begin(), ms.begin() + long(ms.size() / 2), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["sessions"] = patients_count() * kSessionsPerPatient;
}
BENCHMARK(BM_HomeSearchFirstAfterOpening)
    ->DenseRange(0, 2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_HomeSearchOneSpeciality(benchmark::State& state) {
  run_median(state, [](CatalogState& s) {
    auto r = home_search(
        s, HomeSearchQuery{"mar", std::string("spec3"), std::nullopt, std::nullopt, std::nullopt});
    return r ? std::string() : r.error();
  });
}
BENCHMARK(BM_HomeSearchOneSpeciality)->Unit(benchmark::kMillisecond);

void BM_PatientListSearch(benchmark::State& state) {
  const char* const queries[] = {"m", "mar", "martin", "zz"};
  const char* query = queries[state.range(0)];
  state.SetLabel(query);
  run_median(state, [&](CatalogState& s) {
    auto r = patient_list(s, std::string(query), std::nullopt, std::nullopt);
    return r ? std::string() : r.error();
  });
}
BENCHMARK(BM_PatientListSearch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_PatientSearchByName(benchmark::State& state) {
  const bool candidates = state.range(0) != 0;
  state.SetLabel(candidates ? "candidates" : "exact");
  run_median(state, [&](CatalogState& s) {
    auto r = patient_search_by_name(s, "MARTIN", "paul", std::string("1955-06-15"), candidates);
    return r ? std::string() : r.error();
  });
}
BENCHMARK(BM_PatientSearchByName)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Memory over repeated readings of the candidates. Each round changes a session's title, so that
// the next search reads every candidate again, and searches, on a thread of its own as the
// program's pool would (each thread may take another malloc arena). Reports the heap in use
// (all arenas) and the resident size after the first round and after the last: flat figures
// mean each reading frees the set it replaces.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Chunks in the arenas and chunks mapped on their own (large vectors).
double heap_in_use_mib() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

void BM_HomeSearchRefreshMemory(benchmark::State& state) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const int rounds = smoke() ? 4 : 60;
  auto round = [&](int i) {
    std::string error;
    std::thread([&] {
      {
        auto g = c.state.inner.lock_ignoring_poison();
        auto w = (*g)->conn.exec("UPDATE sessions SET title = 'Contrôle " + std::to_string(i) +
                                 "' WHERE rowid = 1");
        if (!w) error = w.error();
      }
      auto r = home_search(c.state, HomeSearchQuery{"martin", std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt});
      if (!r) error = r.error();
    }).join();
    return error;
  };
  for (auto _ : state) {
    if (auto e = round(0); !e.empty()) return state.SkipWithError(e.c_str());
    const double heap0 = heap_in_use_mib(), rss0 = resident_mib();
    double peak = rss0, rss_half = rss0;
    for (int i = 1; i < rounds; ++i) {
      if (auto e = round(i); !e.empty()) return state.SkipWithError(e.c_str());
      peak = std::max(peak, resident_mib());
      if (i == rounds / 2) rss_half = resident_mib();
    }
    state.counters["rounds"] = rounds;
    state.counters["heap_first_MiB"] = heap0;
    state.counters["heap_last_MiB"] = heap_in_use_mib();
    state.counters["rss_first_MiB"] = rss0;
    state.counters["rss_half_MiB"] = rss_half;
    state.counters["rss_last_MiB"] = resident_mib();
    state.counters["rss_peak_MiB"] = peak;
  }
}
BENCHMARK(BM_HomeSearchRefreshMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
