// Writing a case package (stored ZIP, every original hashed on the way) beside `zip -0 -q`
// followed by `b3sum` of the same files, and extracting its originals with their hash checks
// beside `unzip -q`. 2 GiB of originals (32 MiB with ZELVIO_BENCH_SMOKE); compare the pairs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "zelvio/core/hashing/hashing.h"
#include "zelvio/envoi/lecture.h"
#include "zelvio/envoi/paquet.h"

namespace fs = std::filesystem;
using namespace zv;

namespace {

// Times the packing and unpacking of 16 files against command-line tools working on the same
// bytes. The four benchmarks share one fixture, built on the first call to data(): its constructor
// writes the random originals, hashes them and maps each hash to its path, and write() packs them
// through that map. Both extraction benchmarks read the resulting package and write it first when
// it is absent, so either can run alone under a filter. The static fixture removes its folder when
// it is destroyed at exit.
struct Data {
  fs::path dir;
  std::map<std::string, fs::path> originals;
  envoi::EnvoiContent content;
  envoi::Manifeste manifeste;
  fs::path package;

  Data() {
    const bool smoke = std::getenv("ZELVIO_BENCH_SMOKE") != nullptr;
    const std::uint64_t total = smoke ? (32ull << 20) : (2ull << 30);
    const int files = 16;
    dir = fs::temp_directory_path() / ("zelvio-bench-envoi-" + std::to_string(::getpid()));
    fs::create_directories(dir / "in");
    std::mt19937_64 rng(42);
    // 2^17 words of 8 bytes make a 1 MiB block, so a full-size original of 128 MiB takes 128
    // writes and a smoke one of 2 MiB takes two.
    std::vector<std::uint64_t> block(1 << 17);
    for (int i = 0; i < files; ++i) {
      std::string name = "f";
      name += std::to_string(i);
      const fs::path p = dir / "in" / name;
      std::ofstream out(p, std::ios::binary);
      for (std::uint64_t left = total / files; left > 0;) {
        for (auto& w : block) w = rng();
        const auto n = std::min<std::uint64_t>(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
      }
      // Closing flushes the stream; hashing or measuring the file earlier could miss its last
      // buffered bytes.
      out.close();
      const std::string h = *hashing::hash_file_blake3(p);
      originals[h] = p;
      content.files.push_back({h, static_cast<std::int64_t>(fs::file_size(p))});
    }
    content.case_id = manifeste.casId = "bench";
    package = dir / "bench.zelvio";
  }
  ~Data() { fs::remove_all(dir); }
  Result<std::uint64_t> write() const {
    // The first callback turns a hash into its source path. at() throws on an unknown hash, so
    // originals and content.files must be filled together, as the constructor does.
    return envoi::write_envoi_file(
        package, manifeste, content,
        [&](const std::string& e) -> std::optional<fs::path> { return originals.at(e); },
        [](std::uint64_t, std::uint64_t) { return true; });
  }
};

Data& data() {
  static Data d;
  return d;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_WriteEnvoiFile(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    auto r = d.write();
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // The originals are equal in size, so the first one's size serves for all: 16 × 128 MiB gives 2
  // GiB an iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * d.content.files.size() *
                          d.content.files[0].taille.value_or(0));
}
BENCHMARK(BM_WriteEnvoiFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipStoredThenB3sum(benchmark::State& state) {
  auto& d = data();
  const std::string zip = (d.dir / "plain.zip").string();
  for (auto _ : state) {
    // zip updates an archive that already exists, so the old one has to go for each pass to start
    // afresh.
    fs::remove(zip);
    run("cd '" + (d.dir / "in").string() + "' && zip -0 -q '" + zip +
        "' f* && b3sum f* > /dev/null");
  }
  fs::remove(zip);
}
// The work happens in child processes, which this process's own CPU time leaves out; real time
// covers them.
BENCHMARK(BM_ZipStoredThenB3sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractOriginals(benchmark::State& state) {
  auto& d = data();
  if (!fs::exists(d.package) && !d.write()) std::abort();
  const fs::path out = d.dir / "out";
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    auto pkg = envoi::open_envoi_file(d.package);
    if (!pkg) {
      state.SkipWithError(pkg.error().c_str());
      break;
    }
    for (const auto& f : d.content.files)
      if (!envoi::extract_original(*pkg, f.empreinte, out / f.empreinte)) std::abort();
  }
  fs::remove_all(out);
}
BENCHMARK(BM_ExtractOriginals)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Unzip(benchmark::State& state) {
  auto& d = data();
  if (!fs::exists(d.package) && !d.write()) std::abort();
  const fs::path out = d.dir / "unzip";
  for (auto _ : state) {
    fs::remove_all(out);
    run("unzip -q -o '" + d.package.string() + "' -d '" + out.string() + "'");
  }
  fs::remove_all(out);
}
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
