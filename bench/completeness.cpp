// check_file_complete on large files of each checked family: a strip TIFF, a NEF (the same TIFF
// layout under its extension) and a HEIC box chain, 50 MB each (4 MB with ZELVIO_BENCH_SMOKE).
#include "zelvio/network/ftp_integrity/completeness.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Generates three large files whose structure is valid up to their last byte, then times
// check_file_complete on each. check() asks dir() for the path before its loop, and the first such
// call writes all the files, so generation is never timed. Each writer builds its header in
// memory, with le() for TIFF fields and be() for HEIC boxes, and then appends filler up to the
// size the header declares.
std::uint64_t size_bytes() { return (std::getenv("ZELVIO_BENCH_SMOKE") ? 4ull : 50ull) << 20; }

// Appends the low n bytes of v, lowest first: le(b, 0x0102, 2) adds 02 01.
void le(std::vector<char>& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(char(v >> (8 * i)));
}
// Appends the low n bytes of v, highest first: be(b, 24, 4) adds 0, 0, 0, 24.
void be(std::vector<char>& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(char(v >> (8 * i)));
}

// A TIFF whose 1,000 strips fill the file after its IFD.
void write_tiff(const fs::path& p) {
  const std::uint32_t strips = 1000;
  std::vector<char> h = {'I', 'I', 42, 0};
  le(h, 8, 4);
  // An entry count, two 12-byte entries and the next-IFD offset make 30 bytes. Starting at 8, this
  // puts the offsets table at 38, the counts table at 4038 and the data at 8038.
  const std::uint32_t ifd_len = 2 + 2 * 12 + 4;
  const std::uint32_t offsets_at = 8 + ifd_len, counts_at = offsets_at + strips * 4,
                      data_at = counts_at + strips * 4;
  // The division rounds down, so the file may end slightly short of the target: at 50 MiB a strip
  // is 52,420 bytes and the file 762 bytes smaller. Its end still matches the end of the last
  // strip exactly.
  const std::uint32_t strip = std::uint32_t((size_bytes() - data_at) / strips);
  le(h, 2, 2);
  // TIFF wants entries in ascending tag order. A thousand 4-byte values do not fit in an entry's
  // value field, so it holds the position of the table instead.
  for (auto [tag, at] : {std::pair{273u, offsets_at}, std::pair{279u, counts_at}}) {
    le(h, tag, 2);
    le(h, 4, 2);
    le(h, strips, 4);
    le(h, at, 4);
  }
  // A next-IFD offset of zero ends the chain.
  le(h, 0, 4);
  for (std::uint32_t i = 0; i < strips; ++i) le(h, data_at + i * strip, 4);
  for (std::uint32_t i = 0; i < strips; ++i) le(h, strip, 4);
  std::ofstream f(p, std::ios::binary);
  f.write(h.data(), std::streamsize(h.size()));
  std::vector<char> fill(strip, 7);
  for (std::uint32_t i = 0; i < strips; ++i) f.write(fill.data(), std::streamsize(fill.size()));
}

void write_heic(const fs::path& p) {
  std::vector<char> h;
  be(h, 24, 4);
  h.insert(h.end(), {'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0,   0,
                     0,   0,   'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  for (int i = 0; i < 200; ++i) {  // many top-level boxes, as an edited file carries
    be(h, 16, 4);
    h.insert(h.end(), {'f', 'r', 'e', 'e'});
    be(h, 0, 8);
  }
  // A box size includes its own 8-byte header. It is computed before that header is appended, and
  // the filler is 8 bytes shorter, so the box ends exactly at the end of the file.
  const std::uint64_t mdat = size_bytes() - h.size();
  be(h, mdat, 4);
  h.insert(h.end(), {'m', 'd', 'a', 't'});
  std::ofstream f(p, std::ios::binary);
  f.write(h.data(), std::streamsize(h.size()));
  std::vector<char> fill(1 << 20, 3);
  for (std::uint64_t left = mdat - 8; left > 0;) {
    auto n = std::min<std::uint64_t>(left, fill.size());
    f.write(fill.data(), std::streamsize(n));
    left -= n;
  }
}

fs::path dir() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / ("zv-bench-complete-" + std::to_string(::getpid()));
    fs::create_directories(p);
    write_tiff(p / "big.tif");
    fs::copy_file(p / "big.tif", p / "big.nef");
    write_heic(p / "big.heic");
    // atexit takes a plain function pointer, so the lambda cannot capture p and builds the same
    // path again from the pid.
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() /
                     ("zv-bench-complete-" + std::to_string(::getpid())));
    });
    return p;
  }();
  return d;
}

void check(benchmark::State& state, const char* name) {
  const auto p = dir() / name;
  for (auto _ : state) {
    auto r = zv::ftp_integrity::check_file_complete(p);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_CheckTiff(benchmark::State& s) { check(s, "big.tif"); }
void BM_CheckNef(benchmark::State& s) { check(s, "big.nef"); }
void BM_CheckHeic(benchmark::State& s) { check(s, "big.heic"); }
BENCHMARK(BM_CheckTiff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckNef)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckHeic)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
