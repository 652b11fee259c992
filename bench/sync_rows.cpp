// The sync's row work on real catalogues: collecting every row after a digest reset (10k
// patients, 20k sessions, 100k photos), applying 10k pulled rows in pages of 1,000 to an empty
// catalogue; a workstation joining (10k and 100k rows, no files) beside the same rows written
// as plain SQL, one INSERT ... ON CONFLICT a row in one transaction, into a fresh catalogue with
// its triggers; a pull of 1,000 or 50 rows into an empty catalogue and into one of 150,000
// photos, the photos named as cameras name them (and 1,000 rows whose names lie all over the
// index of names), and the same 1,000-row pull into both, one right after the other, as the
// ratio of their costs; and BLAKE3 of a 1 GiB file beside `b3sum --num-threads 1`.
// ZELVIO_BENCH_SMOKE makes a hundredth of the rows (a fiftieth for the join and the large
// catalogue) and a 16 MiB file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "zelvio/catalog/store/bulk_write.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/open_hook.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/json.h"
#include "zelvio/receiver/sync.h"
#include "zelvio/receiver/sync_run.h"

namespace fs = std::filesystem;
using namespace zv;

namespace {

const bool kSmoke = std::getenv("ZELVIO_BENCH_SMOKE") != nullptr;
const int kScale = kSmoke ? 100 : 1;

// One scratch folder for everything this program writes, removed at exit.
struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path();
    dir += "/zelvio-bench-sync-";
    dir += std::to_string(::getpid());
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
    std::abort();
  }
}

// A fresh catalogue made by the migrations, installed in `state`; with `as_opened`, also given
// what the program's rooms add to every catalogue it opens (the sync's change notes and tables),
// so that a first pull does not make them.
void make_catalog(catalog::CatalogState& state, const std::string& name, bool as_opened = true) {
  static const bool hooked = [] {
    cmd::Registry r;
    receiver::register_sync_commands(r);
    return true;
  }();
  const fs::path root = scratch().dir / name;
  fs::remove_all(root);
  auto m = catalog::CatalogManager::create(catalog::new_catalog_config(root));
  if (!m) check(fail(m.error()), "catalogue");
  if (hooked && as_opened) catalog::run_catalog_open_hook(*m);
  check(catalog::install_catalog(state, *m), "install");
}

sql::Db& conn(catalog::CatalogState& state) { return (*state.inner.lock_ignoring_poison())->conn; }

void BM_CollectLocalChanges(benchmark::State& st) {
  static catalog::CatalogState state;
  static bool filled = false;
  const int patients = 10000 / kScale, sessions = 2 * patients, photos = 100000 / kScale;
  if (!filled) {
    make_catalog(state, "collect");
    const std::string sql = fmt::format(
        "BEGIN;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {0}) "
        "INSERT INTO patients (id, nom, prenom, date_naissance) SELECT 'pat-' || i, 'Nom' || i, "
        "'Prénom', '1980-01-01' FROM k;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {1}) "
        "INSERT INTO sessions (id, patient_id, title) SELECT 'ses-' || i, 'pat-' || (1 + i % {0}), "
        "'Bilan ' || i FROM k;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {2}) "
        "INSERT INTO photos (id, session_id, original_filename, raw_content_hash, byte_size, "
        "width, height, exif_json) SELECT 'pho-' || i, 'ses-' || (1 + i % {1}), 'IMG_' || i || "
        "'.CR3', printf('%064x', i), 31457280, 2048, 1365, "
        "'{{\"make\":\"Canon\",\"model\":\"EOS R6\",\"iso\":200,\"exposure\":\"1/125\","
        "\"aperture\":22.0,\"focal_length\":100.0,\"flash\":true,\"lens\":\"RF100mm F2.8 L "
        "MACRO IS USM\",\"captured_at\":\"2024-05-01T10:00:00\"}}' FROM k;"
        "COMMIT;",
        patients, sessions, photos);
    check(conn(state).exec(sql), "fill");
    filled = true;
  }
  std::size_t rows = 0;
  for (auto _ : st) {
    // An empty watermark and no stored digests: what a digest reset leaves.
    auto c = receiver::collect_local_changes(state, "");
    if (!c) {
      st.SkipWithError(c.error().c_str());
      return;
    }
    rows = c->rows.size();
    benchmark::DoNotOptimize(c->rows.data());
  }
  if (rows < std::size_t(patients + sessions + photos)) st.SkipWithError("rows missing");
  st.counters["rows"] = double(rows);
  st.counters["rows/s"] =
      benchmark::Counter(double(rows) * double(st.iterations()), benchmark::Counter::kIsRate);
}

// How pulled photos are named: as a camera names its files (IMG_ and a four-digit counter that
// wraps, from `counter` on), or, with `spread`, by numbers without padding, which lie all over
// the index of names.
struct Names {
  bool spread = false;
  int counter = 0;
};

// `count` new rows, a tenth patients, a fifth sessions, the rest photos; `tag` sets their ids
// apart from another call's.
std::vector<receiver::PulledRow> pulled_rows(int count, const std::string& tag = "",
                                             Names names = {}) {
  std::vector<receiver::PulledRow> out;
  const std::string at = "2024-05-01 10:00:00";
  const int patients = count / 10, sessions = count / 5;
  std::int64_t seq = 0;
  auto add = [&](const char* table, std::string id, std::string payload) {
    receiver::PulledRow r;
    r.server_seq = ++seq;
    r.table_name = table;
    r.record_id = std::move(id);
    r.row_updated_at = at;
    r.payload_json = std::move(payload);
    r.origin_device_id = "poste-serveur";
    out.push_back(std::move(r));
  };
  for (int i = 0; i < patients; ++i)
    add("patients", fmt::format("pat-{}{}", tag, i),
        fmt::format(
            R"({{"id":"pat-{}{}","nom":"Nom{}","prenom":"Prénom","date_naissance":"1980-01-01","updated_at":"{}"}})",
            tag, i, i, at));
  for (int i = 0; i < sessions; ++i)
    add("sessions", fmt::format("ses-{}{}", tag, i),
        fmt::format(
            R"({{"id":"ses-{}{}","patient_id":"pat-{}{}","title":"Bilan","updated_at":"{}"}})", tag,
            i, tag, i % patients, at));
  for (int i = 0; seq < count; ++i)
    add("photos", fmt::format("pho-{}{}", tag, i),
        fmt::format(
            R"({{"id":"pho-{}{}","session_id":"ses-{}{}","original_filename":"IMG_{}.CR3","raw_content_hash":"{:064x}","byte_size":31457280,"updated_at":"{}"}})",
            tag, i, tag, i % sessions,
            names.spread ? std::to_string(i) : fmt::format("{:04}", (names.counter + i) % 10000), i,
            at));
  return out;
}

// Applies `rows` in pages of `page`, each its own pull; the rows applied.
std::uint64_t apply_in_pages(benchmark::State& st, catalog::CatalogState& state,
                             const std::vector<receiver::PulledRow>& rows, std::size_t page,
                             receiver::PullOrigin origin) {
  std::uint64_t applied = 0;
  for (std::size_t i = 0; i < rows.size(); i += page) {
    const std::vector<receiver::PulledRow> chunk(
        rows.begin() + std::ptrdiff_t(i),
        rows.begin() + std::ptrdiff_t(std::min(rows.size(), i + page)));
    auto r = receiver::apply_pulled_rows(state, chunk, 1600, origin);
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return applied;
    }
    applied += r->applied;
  }
  return applied;
}

// `count` new rows in pages of `page` into a fresh catalogue at each iteration.
void pull_into_fresh(benchmark::State& st, int count, std::size_t page, receiver::PullOrigin origin,
                     const std::string& name) {
  const auto rows = pulled_rows(count);
  catalog::CatalogState state;
  std::uint64_t applied = 0;
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    make_catalog(state, fmt::format("{}-{}", name, round++));
    st.ResumeTiming();
    applied = apply_in_pages(st, state, rows, page, origin);
    st.PauseTiming();
    check(catalog::install_catalog(state, nullptr), "close");
    fs::remove_all(scratch().dir / fmt::format("{}-{}", name, round - 1));
    st.ResumeTiming();
  }
  if (applied != std::uint64_t(count)) st.SkipWithError("rows not applied");
  st.counters["rows/s"] =
      benchmark::Counter(double(count) * double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_ApplyPulledRows(benchmark::State& st) {
  pull_into_fresh(st, 10000 / kScale, std::size_t(1000 / kScale), {}, "apply");
}

constexpr int kJoinScale = 50;
constexpr receiver::PullOrigin kJoining{true, true};

// A workstation's first sync: the practice's rows in pages of 1,000 into a fresh catalogue.
void BM_JoinPull(benchmark::State& st) {
  pull_into_fresh(st, int(st.range(0)) / (kSmoke ? kJoinScale : 1), 1000, kJoining, "join");
}

// The row as plain SQL: INSERT of its payload's columns, ON CONFLICT updating them.
std::string naive_insert(const receiver::PulledRow& r) {
  const json o = parse_json(r.payload_json).value();
  std::vector<std::string> cols, values, sets;
  for (auto it = o.begin(); it != o.end(); ++it) {
    cols.push_back(it.key());
    values.push_back(it->is_string() ? sql::quote(it->get<std::string>()) : dump_compact(*it));
    if (it.key() != "id") sets.push_back(fmt::format("{0} = excluded.{0}", it.key()));
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {};\n",
                     r.table_name, fmt::join(cols, ", "), fmt::join(values, ", "),
                     fmt::join(sets, ", "));
}

// The same rows as a script of one INSERT ... ON CONFLICT a row in one transaction, as the
// sqlite3 tool runs it, into a fresh catalogue with its triggers.
void BM_JoinNaiveSql(benchmark::State& st) {
  const int count = int(st.range(0)) / (kSmoke ? kJoinScale : 1);
  std::string script = "BEGIN;\n";
  for (const auto& r : pulled_rows(count)) script += naive_insert(r);
  script += "COMMIT;\n";
  catalog::CatalogState state;
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    make_catalog(state, fmt::format("naive-{}", round++), false);
    st.ResumeTiming();
    check(conn(state).exec(script), "script");
    st.PauseTiming();
    if (conn(state).query_value<std::int64_t>("SELECT COUNT(*) FROM photos").value_or(0) !=
        count - count / 10 - count / 5)
      st.SkipWithError("rows not written");
    check(catalog::install_catalog(state, nullptr), "close");
    fs::remove_all(scratch().dir / fmt::format("naive-{}", round - 1));
    st.ResumeTiming();
  }
  st.counters["rows/s"] =
      benchmark::Counter(double(count) * double(st.iterations()), benchmark::Counter::kIsRate);
}

// A catalogue of `photos` photos (a tenth as many patients, a fifth as many sessions), made
// once per size and kept for the program's run.
catalog::CatalogState& catalog_of(int photos) {
  static std::map<int, std::unique_ptr<catalog::CatalogState>> made;
  auto& slot = made[photos];
  if (slot) return *slot;
  slot = std::make_unique<catalog::CatalogState>();
  make_catalog(*slot, fmt::format("holding-{}", photos));
  const int patients = photos / 10, sessions = photos / 5;
  sql::Db& db = conn(*slot);
  check(db.exec("BEGIN"), "begin");
  auto bulk = catalog::BulkWrite::begin(db, std::size_t(photos));
  if (!bulk) check(fail(bulk.error()), "bulk");
  check(db.exec(fmt::format(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {0}) "
            "INSERT INTO patients (id, nom, prenom, date_naissance) SELECT 'pat-' || i, 'Nom' || "
            "i, 'Prénom', '1980-01-01' FROM k;"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {1}) "
            "INSERT INTO sessions (id, patient_id, title) SELECT 'ses-' || i, 'pat-' || (1 + i % "
            "{0}), 'Bilan ' || i FROM k;"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {2}) "
            "INSERT INTO photos (id, session_id, original_filename, raw_content_hash, byte_size) "
            "SELECT 'pho-' || i, 'ses-' || (1 + i % {1}), printf('IMG_%04d.CR3', i % 10000), "
            "printf('%064x', "
            "i), 31457280 FROM k;",
            patients, sessions, photos)),
        "fill");
  check(bulk->end(), "catch up");
  check(db.exec("COMMIT"), "commit");
  return *slot;
}

// Ids new to every catalogue of the run, whichever pull made rows before.
int pull_round = 0;

// A fresh catalogue in `fresh` whose connection has pulled before, as the large catalogue's
// has: its statements are prepared.
void make_warm_empty(benchmark::State& st, catalog::CatalogState& fresh) {
  check(catalog::install_catalog(fresh, nullptr), "close");
  make_catalog(fresh, "empty");
  (void)apply_in_pages(st, fresh, pulled_rows(10, "warm-"), 10, kJoining);
}

std::vector<receiver::PulledRow> next_pull(int pulled, bool spread) {
  const int round = pull_round++;
  return pulled_rows(pulled, fmt::format("r{}-", round), Names{spread, round * pulled});
}

// An ordinary pull of `range(0)` new rows into a catalogue already holding `range(1)` photos
// (named as a camera names them; with `range(2)`, names spread over the index).
void BM_PullInto(benchmark::State& st) {
  const int pulled = int(st.range(0)), holding = int(st.range(1)) / (kSmoke ? kJoinScale : 1);
  const bool spread = st.range(2) != 0;
  catalog::CatalogState fresh;
  catalog::CatalogState& state = holding > 0 ? catalog_of(holding) : fresh;
  std::uint64_t applied = 0;
  for (auto _ : st) {
    st.PauseTiming();
    if (holding == 0) make_warm_empty(st, fresh);
    const auto rows = next_pull(pulled, spread);
    st.ResumeTiming();
    applied += apply_in_pages(st, state, rows, rows.size(), kJoining);
  }
  if (applied != std::uint64_t(pulled) * std::uint64_t(st.iterations()))
    st.SkipWithError("rows not applied");
  st.counters["s/row"] =
      benchmark::Counter(double(pulled) * double(st.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The same pull into an empty catalogue and into the large one, one right after the other at
// each iteration, so that both meet the machine in the same state (a shared machine's speed
// drifts over seconds): the median of the iterations' ratios, and each side's median per row.
void BM_PullLargeOverEmpty(benchmark::State& st) {
  const int pulled = int(st.range(0)), holding = int(st.range(1)) / (kSmoke ? kJoinScale : 1);
  catalog::CatalogState fresh;
  catalog::CatalogState& large = catalog_of(holding);
  std::vector<double> empty_s, large_s, ratios;
  std::uint64_t applied = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    st.PauseTiming();
    make_warm_empty(st, fresh);
    const auto into_empty = next_pull(pulled, false), into_large = next_pull(pulled, false);
    st.ResumeTiming();
    const auto t0 = Clock::now();
    applied += apply_in_pages(st, fresh, into_empty, into_empty.size(), kJoining);
    const auto t1 = Clock::now();
    applied += apply_in_pages(st, large, into_large, into_large.size(), kJoining);
    const auto t2 = Clock::now();
    empty_s.push_back(std::chrono::duration<double>(t1 - t0).count() / pulled);
    large_s.push_back(std::chrono::duration<double>(t2 - t1).count() / pulled);
    ratios.push_back(large_s.back() / empty_s.back());
  }
  if (applied != 2 * std::uint64_t(pulled) * std::uint64_t(st.iterations()))
    st.SkipWithError("rows not applied");
  st.counters["empty s/row"] = median(empty_s);
  st.counters["large s/row"] = median(large_s);
  st.counters["large/empty"] = median(ratios);
}

const fs::path& big_file() {
  static fs::path p = [] {
    const fs::path f = scratch().dir / "original.bin";
    std::ofstream out(f, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t left = kSmoke ? (16ull << 20) : (1ull << 30); left > 0;) {
      for (auto& w : block) w = rng();
      const auto n = std::min<std::uint64_t>(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
      left -= n;
    }
    return f;
  }();
  return p;
}

void BM_Blake3File(benchmark::State& st) {
  const fs::path& f = big_file();
  for (auto _ : st) {
    auto h = hashing::hash_file_blake3(f, 1024 * 1024);
    if (!h) st.SkipWithError(h.error().c_str());
    benchmark::DoNotOptimize(h);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(fs::file_size(f)));
}

void BM_B3sumOneThread(benchmark::State& st) {
  const fs::path& f = big_file();
  const std::string cmd = "b3sum --num-threads 1 --no-names '" + f.string() + "' > /dev/null";
  for (auto _ : st)
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("b3sum failed");
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(fs::file_size(f)));
}

}  // namespace

BENCHMARK(BM_CollectLocalChanges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyPulledRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JoinPull)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JoinNaiveSql)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullInto)
    ->Args({1000, 0, 0})
    ->Args({1000, 150000, 0})
    ->Args({50, 0, 0})
    ->Args({50, 150000, 0})
    ->Args({1000, 0, 1})
    ->Args({1000, 150000, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PullLargeOverEmpty)
    ->Args({1000, 150000})
    ->Iterations(kSmoke ? 3 : 30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Blake3File)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_B3sumOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
