// Capture scenarios on a large catalogue: 200,000 photos in 20,000 sessions of 2,000 patients,
// half of them filed in the views of a built-in scenario (a tenth of it with ZELVIO_BENCH_SMOKE).
// Median latency of list_scenario_sessions (every patient, one patient) and scenario_list through
// the command table, of session_scenario_autofill on a 500-photo session, and of an idle pass of
// the scenario mirror on 12 and 120 views: a pass that finds every file up to date, whose
// duration bounds the time it holds the catalogue lock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/seeds/predefined_scenarios.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/cmd/dispatcher.h"
#include "zelvio/host/builder.h"
#include "zelvio/scenario_mirror/scenario_mirror.h"
#include "zelvio/settings/vdds_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::catalog;

// Only the variable's presence counts, so an empty value or "0" also selects the small catalogue.
bool smoke() { return getenv("ZELVIO_BENCH_SMOKE") != nullptr; }
// The smaller size still gives 200 patients, so pat-7, which the one-patient benchmark asks for,
// exists in both.
int sessions() { return smoke() ? 2'000 : 20'000; }
constexpr int kPhotosPerSession = 10;
constexpr int kSessionsPerPatient = 10;
constexpr int kAutofillPhotos = 500;

// Everything the benchmarks share for the life of the program. A non-empty error means the build
// stopped part way, and callers have to test it before they use the other members.
struct Catalogue {
  fs::path dir;
  host::Builder builder;
  std::shared_ptr<CatalogState> state = std::make_shared<CatalogState>();
  std::shared_ptr<scenario_mirror::ScenarioMirrorState> mirror =
      std::make_shared<scenario_mirror::ScenarioMirrorState>();
  std::string error;
  // The state lets go of the catalogue before its folder is deleted. The folder is empty when none
  // could be made, and the error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~Catalogue() {
    *state->inner.lock_ignoring_poison() = nullptr;
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Writes all rows in one transaction, with the commit as the last step, so a statement that fails
// returns its error before anything is committed. Parents go in before the rows that name them.
Status fill(sql::Db& db) {
  ZV_TRY(auto tx, db.transaction(sql::TxKind::Immediate));
  ZV_TRY(auto patient, db.prepare("INSERT INTO patients (id, nom, prenom) VALUES (?1, ?2, 'P')"));
  ZV_TRY(auto session,
         db.prepare("INSERT INTO sessions (id, patient_id, title, scenario_id, "
                    "captured_at) VALUES (?1, ?2, 'Bilan', 'scn_ortho_ol_debut', ?3)"));
  ZV_TRY(auto photo, db.prepare("INSERT INTO photos (id, session_id, scenario_step_id, "
                                "captured_at_exif, proxy_path) VALUES (?1, ?2, ?3, ?4, ?5)"));
  // Files one photo through the shared prepared statement; a null step leaves it unfiled. The
  // index k becomes seconds after midnight, so photos of a session have distinct, rising times: k
  // = 499 gives 00:08:19.
  auto add_photo = [&](const std::string& id, const std::string& sid, const sql::Value& step,
                       int k) -> Status {
    char when[32];
    snprintf(when, sizeof when, "2024-03-01 %02d:%02d:%02d", k / 3600 % 24, k / 60 % 60, k % 60);
    // The previous call left the statement stepped, and SQLite refuses new bindings until it is
    // reset.
    photo.reset();
    ZV_TRY_VOID(photo.bind_all({id, sid, step, when, "media/" + id + ".jpg"}));
    ZV_TRY_VOID(photo.step());
    return {};
  };
  for (int s = 0; s < sessions(); ++s) {
    const std::string pid = "pat-" + std::to_string(s / kSessionsPerPatient);
    // A patient is inserted with the first of its ten sessions, before any session refers to it: s
    // = 70 creates pat-7, and s = 71 to 79 reuse it.
    if (s % kSessionsPerPatient == 0) {
      patient.reset();
      ZV_TRY_VOID(patient.bind_all({pid, "Nom " + std::to_string(s)}));
      ZV_TRY_VOID(patient.step());
    }
    const std::string sid = "ses-" + std::to_string(s);
    session.reset();
    ZV_TRY_VOID(session.bind_all({sid, pid, "2024-01-01 10:00:00"}));
    ZV_TRY_VOID(session.step());
    // Even k take steps 0 to 4 (k = 6 gives step 3) and odd k a null step, so five of the ten
    // photos are filed.
    for (int k = 0; k < kPhotosPerSession; ++k) {
      // Half the photos filed, one per view.
      const sql::Value step =
          k % 2 == 0 ? sql::Value(predefined_step_id("scn_ortho_ol_debut", std::size_t(k / 2)))
                     : sql::Value();
      ZV_TRY_VOID(add_photo(sid + "-" + std::to_string(k), sid, step, k));
    }
  }
  // The autofill session, and the mirrored sessions of 12 and 120 views, every view filled.
  ZV_TRY_VOID(
      db.exec("INSERT INTO patients (id, nom, prenom) VALUES ('auto', 'A', 'B');"
              "INSERT INTO sessions (id, patient_id, scenario_id) VALUES "
              "('autofill', 'auto', 'scn_ortho_12vues');"
              "INSERT INTO shooting_scenarios (id, name) VALUES ('v12', '12'), "
              "('v120', '120');"));
  // All of these start unfiled, one second apart, which leaves the whole choice of photos to the
  // autofill command.
  for (int k = 0; k < kAutofillPhotos; ++k)
    ZV_TRY_VOID(add_photo("auto-" + std::to_string(k), "autofill", sql::Value(), k));
  for (int views : {12, 120}) {
    // BM_MirrorIdlePass rebuilds these ids and the "Vue" names from the view count alone, so both
    // places must change together.
    const std::string sc = "v" + std::to_string(views), sid = "mirror-" + sc;
    ZV_TRY_VOID(
        db.execute("INSERT INTO sessions (id, patient_id, scenario_id) VALUES "
                   "(?1, 'auto', ?2)",
                   sid, sc));
    for (int k = 0; k < views; ++k) {
      const std::string step = sc + "-st" + std::to_string(k);
      ZV_TRY_VOID(
          db.execute("INSERT INTO shooting_scenario_steps (id, scenario_id, name, "
                     "position) VALUES (?1, ?2, ?3, ?4)",
                     step, sc, "Vue " + std::to_string(k), k));
      ZV_TRY_VOID(add_photo(sid + "-" + std::to_string(k), sid, sql::Value(step), k));
    }
  }
  return tx.commit();
}

// Built on the first call, before the caller starts timing. A failed build is not tried again: the
// error stays in the returned object and each benchmark reports it.
Catalogue& catalogue() {
  static Catalogue c;
  static const bool built = [] {
    std::string tmpl = (fs::temp_directory_path() / "zelvio-bench-scenarios-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string itself, which is why the folder is read from
    // tmpl only afterwards.
    if (!mkdtemp(tmpl.data())) return c.error = "cannot make a folder", false;
    c.dir = tmpl;
    // Set before the catalogue is created, so that code reading these variables from here on lands
    // in the scratch folder. TMPDIR must not change earlier, since the template above is made from
    // the temporary folder.
    setenv("ProgramData", (c.dir / "ProgramData").c_str(), 1);
    setenv("TMPDIR", c.dir.c_str(), 1);
    auto m = CatalogManager::create(new_catalog_config(c.dir / "cat"));
    if (!m) return c.error = m.error(), false;
    // The rows go in through the manager's own connection before the catalogue is installed in the
    // shared state, so no lock is taken here.
    if (auto r = fill((*m)->conn); !r) return c.error = r.error(), false;
    if (auto r = install_catalog(*c.state, *m); !r) return c.error = r.error(), false;
    c.builder.manage(c.state);
    c.builder.manage(c.mirror);
    return true;
  }();
  (void)built;
  return c;
}

// One call through the command table, as the page makes it; the failure text, or "".
std::string call(Catalogue& c, const std::string& name, const json& args, std::size_t* count) {
  // Built once, so only the first call of the program bears the cost of registering the commands.
  static const cmd::Dispatcher d = [] {
    cmd::Registry r;
    register_scenario_commands(r);
    return cmd::Dispatcher(r);
  }();
  // The reply refers to this local promise, so the function must not return between a successful
  // dispatch and f.get(), which waits for the answer.
  std::promise<std::pair<bool, ordered_json>> p;
  auto f = p.get_future();
  host::Call call{name, args, host::Reply([&p](bool ok, const ordered_json& v) {
                    p.set_value({ok, v});
                  })};
  // Returns before the wait: for an unknown command no reply would come, and f.get() would block
  // for good.
  if (!d.dispatch(c.builder.app(), std::move(call))) return "not registered";
  auto [ok, v] = f.get();
  if (!ok) return v.dump();
  // An array counts as its length and a number as its value, so a list of ten rows and the number
  // 10 both give 10; any other answer gives 0.
  if (count) *count = v.is_array() ? v.size() : std::size_t(v.is_number() ? v.get<int>() : 0);
  return "";
}

// Times each call of `once` with its own clock and reports the median beside the library's mean.
// `once` returns "" on success; any other text ends the benchmark as an error, without a median.
template <class F>
void run_median(benchmark::State& state, F&& once) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string error = once(c);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  // Only the middle element needs its sorted place. With an even number of samples it is the upper
  // of the two middle ones: the sixth smallest of ten.
  std::nth_element(ms.begin(), ms.begin() + long(ms.size() / 2), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}

void BM_ListScenarioSessionsAll(benchmark::State& state) {
  state.counters["sessions"] = sessions();
  run_median(state, [](Catalogue& c) {
    std::size_t n = 0;
    auto e = call(c, "list_scenario_sessions", json::object(), &n);
    // A lower bound, because fill adds three more sessions with a scenario: the autofill one and
    // the two mirrored ones.
    return !e.empty() ? e : n >= std::size_t(sessions()) ? "" : "short list";
  });
}
BENCHMARK(BM_ListScenarioSessionsAll)->Unit(benchmark::kMillisecond);

void BM_ListScenarioSessionsOnePatient(benchmark::State& state) {
  run_median(state, [](Catalogue& c) {
    std::size_t n = 0;
    // pat-7 owns ses-70 to ses-79 and nothing else, hence the exact count.
    auto e = call(c, "list_scenario_sessions", {{"patientId", "pat-7"}}, &n);
    return !e.empty() ? e : n == kSessionsPerPatient ? "" : "wrong list";
  });
}
BENCHMARK(BM_ListScenarioSessionsOnePatient)->Unit(benchmark::kMillisecond);

void BM_ScenarioList(benchmark::State& state) {
  run_median(state, [](Catalogue& c) {
    std::size_t n = 0;
    auto e = call(c, "scenario_list", {{"includeArchived", true}}, &n);
    // Two of the six are v12 and v120 from fill; the other four have to come with a new catalogue,
    // so a change to the built-in set changes this number.
    return !e.empty() ? e : n == 6 ? "" : "wrong list";
  });
}
BENCHMARK(BM_ScenarioList)->Unit(benchmark::kMillisecond);

// The session is not put back between iterations: the first call meets 500 unfiled photos, later
// ones what it left, and the answer must be 12 each time.
void BM_Autofill500(benchmark::State& state) {
  run_median(state, [](Catalogue& c) {
    std::size_t n = 0;
    auto e = call(c, "session_scenario_autofill", {{"sessionId", "autofill"}}, &n);
    return !e.empty() ? e : n == 12 ? "" : "wrong count";
  });
}
BENCHMARK(BM_Autofill500)->Unit(benchmark::kMillisecond);

// A folder and a manifest that already hold every view of the session: the pass only plans and
// checks that each file is there.
void BM_MirrorIdlePass(benchmark::State& state) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const int views = int(state.range(0));
  const std::string sc = "v" + std::to_string(views), sid = "mirror-" + sc;
  const fs::path folder = c.dir / ("miroir-" + sc);
  // The library may run this function several times per argument, so the set-up has to bear
  // repetition: an existing folder is accepted and the files are simply rewritten.
  fs::create_directories(folder);
  settings::VddsSettings vs;
  vs.scenario_mirror_enabled = true;
  vs.scenario_mirror_dir = folder.string();
  if (auto r = settings::update_vdds_settings(vs); !r)
    return state.SkipWithError(r.error().c_str());
  *c.mirror->followed.lock_ignoring_poison() = sid;
  scenario_mirror::ScenarioMirrorManifest manifest{folder.string(), sid, {}};
  for (int k = 0; k < views; ++k) {
    // File numbers start at 1 while k starts at 0, so "Vue 0" is view 1. The name must equal the
    // one the pass plans, or the pass would find work to do.
    const std::string name = scenario_mirror::mirror_file_name(
        std::size_t(k + 1), std::size_t(views), "Vue " + std::to_string(k));
    std::ofstream(folder / name).put('x');
    const std::string photo = sid + "-" + std::to_string(k);
    // Held for one turn of the loop only, so the catalogue lock is free again when the pass runs.
    auto guard = c.state->inner.lock_ignoring_poison();
    auto sig = (*guard)->conn.query_value<std::string>(
        "SELECT COALESCE(current_sequence, -1) || '|' || COALESCE(proxy_generation, 1) || '|0' "
        "FROM photos WHERE id = ?1",
        {photo});
    if (!sig) return state.SkipWithError(sig.error().c_str());
    // The entry joins the photo's id and its signature: for the first photo of v12, with both
    // columns null, "photo:mirror-v12-0:-1|1|0".
    manifest.files[name] = "photo:" + photo + ":" + *sig;
  }
  std::map<std::string, std::string> pending;
  run_median(state, [&](Catalogue& cat) -> std::string {
    if (auto r = scenario_mirror::run_mirror_pass(cat.builder.app(), manifest, pending); !r)
      return r.error();
    const auto s = scenario_mirror::last_mirror_status();
    // Proves that the pass completed with all views counted; otherwise the timing would describe
    // something else.
    return s.state == "done" && s.done == std::uint64_t(views) ? "" : "pass not idle: " + s.state;
  });
}
// The arguments are limited to the view counts fill creates; another number would find no photo to
// sign.
BENCHMARK(BM_MirrorIdlePass)->Arg(12)->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
