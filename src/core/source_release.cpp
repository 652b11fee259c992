/*
 * Removes a source file once its copy is on disk, so that a power cut cannot lose both.
 */
#include "zelvio/core/source_release.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "zelvio/core/files.h"

namespace zv {

namespace {

void told(std::string_view step, const std::filesystem::path& p) {
  static const char* log = std::getenv("ZELVIO_TEST_RELEASE_STEPS");
  if (!log || !*log) return;
  static std::mutex m;
  std::lock_guard g(m);
  std::ofstream(log, std::ios::app) << step << '\t' << p.string() << '\n';
}

}  // namespace

Status remove_source_once_kept(const std::filesystem::path& source,
                               const std::filesystem::path& kept) {
  if (auto s = sync_file(kept); !s) return fail("copie non écrite sur le disque : " + s.error());
  told("sync", kept);
  // Syncing the file does not cover its name; the directory must be synced too before the source
  // goes.
  if (auto s = sync_directory(kept.parent_path()); !s)
    return fail("dossier de la copie non écrit sur le disque : " + s.error());
  told("sync-dir", kept.parent_path());
  std::error_code ec;
  std::filesystem::remove(source, ec);
  // A source that is already gone sets no error and counts as removed.
  if (ec) return fail(ec.message());
  told("remove", source);
  return {};
}

}  // namespace zv
