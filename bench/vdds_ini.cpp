// A large VDDS registry file (2 MB; 200 KB with ZELVIO_BENCH_SMOKE) loaded, changed by 50 sets
// and saved, as registration does it on a crowded workstation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ini.h"

namespace {

namespace fs = std::filesystem;

fs::path make_registry(size_t bytes) {
  // mkdtemp writes the folder's name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/zelvio-bench-ini-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path path = dir / "VDDS_MMI.INI";
  std::ofstream out(path, std::ios::binary);
  out << "[BVS]\r\nNAME1=OTHER\r\n\r\n[PVS]\r\n";
  size_t written = 0;
  // The size is tested before each whole section and leaves out the opening lines, so the file
  // ends slightly over it: at about 1 KB a section, 200'000 takes 197.
  for (int s = 0; written < bytes; ++s) {
    std::string section = "[Programme " + std::to_string(s) + "]\r\n";
    for (int k = 0; k < 20; ++k)
      section += "CLE" + std::to_string(k) + " = \"C:\\Programmes\\Cabinet\\module" +
                 std::to_string(k) + ".exe\" ; é\r\n";
    section += "\r\n";
    written += section.size();
    out << section;
  }
  return path;
}

void load_set_save(benchmark::State& state) {
  // Any value counts, even an empty one.
  const bool smoke = std::getenv("ZELVIO_BENCH_SMOKE") != nullptr;
  const fs::path path = make_registry(smoke ? 200'000 : 2'000'000);
  for (auto _ : state) {
    auto doc = zv::vdds::IniFile::load(path);
    if (!doc) {
      // SkipWithError does not leave the loop by itself, hence the break; the cleanup below still
      // runs.
      state.SkipWithError(doc.error().c_str());
      break;
    }
    // make_registry writes no ZELVIO section, but save goes to the path load reads, so later
    // passes start from a file already changed.
    for (int i = 0; i < 50; ++i)
      doc->set("ZELVIO", "KEY" + std::to_string(i), "C:\\Programmes\\Zelvio\\zelvio-vdds");
    if (auto saved = doc->save(path); !saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
  }
  // Each pass counts the final file's size once, though it is both read and written; this must
  // come before the removal.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(path)));
  fs::remove_all(path.parent_path());
}

}  // namespace

BENCHMARK(load_set_save)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
