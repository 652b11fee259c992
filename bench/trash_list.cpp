// The trash listing on a large generated catalogue: 2,000 patients, 20,000 sessions and
// 200,000 photos (a hundredth of that with ZELVIO_BENCH_SMOKE set), with 2 % of the patients,
// 2 % of the other sessions and 2 % of the other photos in the trash as roots of their own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/trash.h"

namespace {

namespace fs = std::filesystem;
using zv::catalog::CatalogConfig;
using zv::catalog::CatalogManager;

// SkipWithError marks only the benchmark's report, so failures are also noted here for main to
// turn into the exit status.
bool g_failed = false;

// The generated catalogue with its folder, and the number of trash roots the listing is checked
// against.
struct Generated {
  fs::path dir;
  std::shared_ptr<CatalogManager> m;
  std::size_t roots = 0;
  ~Generated() {
    // Members are destroyed after this body, so without the reset the manager would still hold the
    // database while its folder is removed.
    m.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Ends the program on failure, since timings on a half-built catalogue would mean nothing.
void check(const zv::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
    std::exit(1);
  }
}

// Takes the result by value so that its content can be moved out, which also serves types that
// cannot be copied.
template <class T>
T must(zv::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// Inserts one row and resets the statement, leaving it ready for the next row's bindings.
void run(zv::sql::Stmt& st, const zv::sql::Params& p) {
  check(st.bind_all(p), "bind");
  must(st.step(), "step");
  st.reset();
}

std::unique_ptr<Generated> generate() {
  // The small size is 20 patients, 200 sessions and 2,000 photos, still enough for each of the
  // rowid rules below to match something.
  const int scale = std::getenv("ZELVIO_BENCH_SMOKE") ? 100 : 1;
  const int patients = 2000 / scale, sessions_per = 10, photos_per = 10;
  std::string tmpl = (fs::temp_directory_path() / "zelvio-bench-trash-XXXXXX").string();
  auto g = std::make_unique<Generated>();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  g->dir = tmpl;
  fs::create_directories(g->dir / "media");
  auto db = must(zv::sql::Db::open((g->dir / "catalog.db").string()), "open");
  check(db.exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"), "pragmas");
  check(zv::catalog::run_migrations(db, {g->dir, std::nullopt}), "migrations");

  // One transaction for all rows and trash marks spares a commit per insert.
  auto tx = must(db.transaction(zv::sql::TxKind::Immediate), "begin");
  auto ins_patient =
      must(db.prepare("INSERT INTO patients (id, nom, prenom) VALUES (?, ?, ?)"), "p");
  auto ins_session =
      must(db.prepare("INSERT INTO sessions (id, patient_id, title) VALUES (?, ?, ?)"), "s");
  auto ins_photo = must(db.prepare("INSERT INTO photos (id, session_id, raw_path, thumb_path, "
                                   "original_filename) VALUES (?, ?, ?, ?, ?)"),
                        "ph");
  // Parents are inserted before their children, as the foreign keys require, and ids nest: p0,
  // p0-s0, p0-s0-ph0.
  for (int p = 0; p < patients; ++p) {
    const std::string pid = "p" + std::to_string(p);
    run(ins_patient, {pid, "Nom" + std::to_string(p), "Prenom"});
    for (int s = 0; s < sessions_per; ++s) {
      const std::string sid = pid + "-s" + std::to_string(s);
      // Sessions 0, 3, 6 and 9 of each patient get a null title, so the listing meets both titled
      // and untitled sessions.
      run(ins_session, {sid, pid, s % 3 ? zv::sql::Value("Séance " + std::to_string(s)) : nullptr});
      for (int f = 0; f < photos_per; ++f) {
        const std::string id = sid + "-ph" + std::to_string(f);
        // Only the paths are stored; no media file is written for them.
        const std::string dir = "media/patients/" + pid + "/sessions/" + sid;
        run(ins_photo, {id, sid, dir + "/raw/" + id + ".cr2", dir + "/thumbs/" + id + ".jpg",
                        "IMG_" + std::to_string(f) + ".CR2"});
      }
    }
  }
  // Roots, marked as the delete commands mark them, at spread-out times.
  check(db.exec(
            "UPDATE photos SET deleted_at = datetime('now', '-' || (rowid % 40) || ' days'), "
            "deleted_root = id WHERE rowid % 50 = 7;"
            "UPDATE photos SET deleted_at = datetime('now', '-3 days'), deleted_root = "
            "(SELECT patient_id FROM sessions WHERE id = session_id) WHERE deleted_at IS NULL "
            "AND session_id IN (SELECT s.id FROM sessions s JOIN patients p ON "
            "p.id = s.patient_id WHERE p.rowid % 50 = 3);"
            "UPDATE sessions SET deleted_at = datetime('now', '-3 days'), deleted_root = "
            "patient_id WHERE patient_id IN (SELECT id FROM patients WHERE rowid % 50 = 3);"
            "UPDATE patients SET deleted_at = datetime('now', '-3 days'), deleted_root = id "
            "WHERE rowid % 50 = 3;"
            "UPDATE photos SET deleted_at = datetime('now', '-1 days'), deleted_root = session_id "
            "WHERE deleted_at IS NULL AND session_id IN "
            "(SELECT id FROM sessions WHERE deleted_at IS NULL AND rowid % 50 = 11);"
            "UPDATE sessions SET deleted_at = datetime('now', '-1 days'), deleted_root = id "
            "WHERE deleted_at IS NULL AND rowid % 50 = 11;"),
        "trash");
  // The order of the updates above matters. Photos that are their own root come first, and the
  // later photo updates skip rows already marked: of the third patient's photos, rowids 201 to
  // 300, 207 and 257 keep their own id and the other 98 get the patient's. A session's photos are
  // marked before the session, because that update looks for sessions not yet deleted.
  check(tx.commit(), "commit");
  CatalogConfig c;
  c.root_path = g->dir;
  c.db_path = g->dir / "catalog.db";
  c.media_path = g->dir / "media";
  c.upload_path = g->dir / "upload";
  g->m = std::make_shared<CatalogManager>(std::move(c), std::move(db));
  // Counted once through a separate function, which gives the benchmark a figure to compare the
  // listing with.
  g->roots = must(zv::catalog::list_trash_roots(*g->m, false), "roots").size();
  return g;
}

void BM_TrashList(benchmark::State& state) {
  // Generated on the first call and kept, so repeated runs of this function share one catalogue
  // and its making stays outside the timed loop.
  static auto g = generate();
  const std::optional<fs::path> cache = g->dir / "cache" / "thumbnails";
  std::size_t entries = 0;
  for (auto _ : state) {
    auto list = zv::catalog::trash_list(*g->m, cache);
    if (!list) {
      g_failed = true;
      state.SkipWithError(list.error().c_str());
      return;
    }
    entries = list->size();
    benchmark::DoNotOptimize(entries);
  }
  // Checked after the loop on the last listing, so the comparison costs no measured time.
  if (entries != g->roots) {
    g_failed = true;
    state.SkipWithError("the listing does not hold one entry per root");
  }
  state.counters["entries"] = double(entries);
}

BENCHMARK(BM_TrashList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // An unknown option stops the program here, before the costly generation.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Lets a script that runs the benchmark see a failed or wrong listing.
  return g_failed ? 1 : 0;
}
