// The proxy and thumbnail of each file named on the command line, as the per-file pipeline
// makes them: write_proxy_file at the proxy size, then generate_thumbnail from that proxy.
// bench/ingest_proxy.py times this program beside other tools, as whole processes.
//
// ingest_proxy_tool --out DIR [--size 1920] [--quality 75] [--thumb 512] [--thumb-quality 75]
//                   [--threads N] FILE...
// --threads N: files side by side on N threads (0: one per processor); 1 (the default) takes
// them in order, each file's own row loops still spread over every processor.
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zelvio/imaging/proxy.h"
#include "zelvio/imaging/thumbnail.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ingest_proxy_tool --out DIR [--size N] [--quality Q] [--thumb N] "
               "[--thumb-quality Q] [--threads N] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path out;
  unsigned size = 1920, quality = 75, thumb = 512, thumb_quality = 75, threads = 1;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](unsigned& v) {
      const char* s = next();
      if (!s) return false;
      v = unsigned(std::strtoul(s, nullptr, 10));
      return true;
    };
    bool ok = true;
    if (a == "--out") {
      const char* s = next();
      ok = s != nullptr;
      if (ok) out = s;
    } else if (a == "--size") {
      ok = number(size);
    } else if (a == "--quality") {
      ok = number(quality);
    } else if (a == "--thumb") {
      ok = number(thumb);
    } else if (a == "--thumb-quality") {
      ok = number(thumb_quality);
    } else if (a == "--threads") {
      ok = number(threads);
    } else if (a.rfind("--", 0) == 0) {
      ok = false;
    } else {
      files.emplace_back(a);
    }
    if (!ok) return usage();
  }
  if (out.empty() || files.empty()) return usage();
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  std::atomic<int> failures{0};
  auto one = [&](std::size_t i) {
    const fs::path proxy = out / (std::to_string(i) + ".jpg");
    const fs::path thumbnail = out / (std::to_string(i) + "_thumb.jpg");
    auto p =
        zv::imaging::write_proxy_file(files[i], proxy, size, std::uint8_t(quality), 1, nullptr);
    auto t = p.ok() ? zv::imaging::generate_thumbnail(proxy, thumbnail, thumb,
                                                      std::uint8_t(thumb_quality))
                    : zv::Result<std::pair<std::uint32_t, std::uint32_t>>(zv::fail(p.error()));
    if (!t.ok()) {
      std::fprintf(stderr, "%s: %s\n", files[i].c_str(), t.error().c_str());
      ++failures;
    }
  };
  if (threads == 1) {
    for (std::size_t i = 0; i < files.size(); ++i) one(i);
  } else {
    // Files side by side; each file's own row loops share the same pool.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    tbb::parallel_for(std::size_t(0), files.size(), one);
  }
  return failures == 0 ? 0 : 1;
}
