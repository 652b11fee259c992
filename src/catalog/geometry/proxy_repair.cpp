// photo_check_and_repair_proxy: a photo whose proxy is missing or no longer decodes gets one
// rebuilt from its original when the original is still there.
#include <limits>

#include "geometry_common.h"
#include "jpeg_icc.h"
#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/healing/healing.h"
#include "zelvio/host/runtime.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/proxy.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::geometry {

namespace {

struct RepairRow {
  std::string proxy_path;
  std::optional<std::string> raw_path;
  std::int32_t orientation = 1;
  std::int64_t generation = 1;
};

// The row together with its stored paths resolved against the catalogue root.
struct RepairFiles {
  RepairRow row;
  std::optional<fs::path> proxy, original;
};

// The guard lives only as long as this function, so the caller decodes and rewrites the proxy
// without holding the catalogue lock and works from the copy returned here.
Result<RepairFiles> read_repair_row(CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  auto row = (*g)->conn.query_row(
      "SELECT proxy_path, raw_path, orientation, COALESCE(proxy_generation, 1) FROM photos "
      "WHERE id = ?",
      {id}, [](const sql::Row& r) -> Result<RepairRow> {
        RepairRow x;
        ZV_TRY(x.proxy_path, r.get<std::string>(0));
        ZV_TRY(x.raw_path, r.get<std::optional<std::string>>(1));
        ZV_TRY(x.orientation, r.get<std::int32_t>(2));
        ZV_TRY(x.generation, r.get<std::int64_t>(3));
        return x;
      });
  if (!row) return fail("Photo non trouvée: " + row.error());
  RepairFiles f;
  const fs::path& root = (*g)->config.root_path;
  ZV_TRY(f.proxy, confined_path(root, row->proxy_path));
  ZV_TRY(f.original, confined_path(root, row->raw_path));
  // The row is moved last, since the path lookups above still read its strings.
  f.row = std::move(*row);
  return f;
}

// The decoder answers pixels for a JPEG cut short (the missing rows grey); such a proxy still
// counts as unreadable.
bool proxy_cut_short(const fs::path& path) {
  // Only files with a JPEG extension are tested for the end marker; for other formats a successful
  // decode is enough.
  if (!imaging::is_jpeg_extension(path)) return false;
  // The file is read whole whatever its size, since the end marker sits in its last bytes.
  const std::string text =
      read_regular_file(path, std::numeric_limits<std::size_t>::max()).value_or("");
  return !jpeg_is_complete(std::vector<std::uint8_t>(text.begin(), text.end()));
}

ordered_json repair_answer(const char* status, std::optional<std::int64_t> generation) {
  ordered_json o;
  o["status"] = status;
  // The key is written as null rather than left out, so the answer has the same two keys for each
  // status.
  o["proxyGeneration"] = generation ? ordered_json(*generation) : ordered_json(nullptr);
  return o;
}

}  // namespace

// A photo in a bad state is an answer and not an error: "damaged" and "missing_both" are statuses,
// while a failure means that the row, the configuration, a background task, the write or the
// update went wrong.
Result<ordered_json> photo_check_and_repair_proxy(CatalogState& state, const host::App& app,
                                                  const std::string& id) {
  ZV_TRY(const RepairFiles f, read_repair_row(state, id));
  // Stays "absent" until a file is found and fails the test below. Without an original, this word
  // later decides between "damaged" and "missing_both".
  const char* failing = "absent";
  if (f.proxy && file_exists(*f.proxy)) {
    const fs::path proxy = *f.proxy;
    auto decoded = app.runtime()
                       .spawn_blocking([proxy]() -> std::string {
                         auto image = healing::load_source_image(proxy);
                         if (!image) return image.error();
                         return proxy_cut_short(proxy) ? "fichier JPEG tronqué" : "";
                       })
                       .get();
    if (!decoded) return fail("Erreur spawn_blocking: " + decoded.error());
    if (decoded->empty()) return repair_answer("ok", std::nullopt);
    ZV_WARN(kCommandsLog, "[photo_check_and_repair_proxy] Proxy illisible pour photo {}: {}", id,
            *decoded);
    failing = "illisible";
  }
  if (f.original && file_exists(*f.original)) {
    ZV_INFO(kCommandsLog,
            "[photo_check_and_repair_proxy] Proxy {}, RAW trouvé — régénération pour photo {}",
            failing, id);
    auto config = settings::get_proxy_config(app);
    if (!config) return fail("Erreur config proxy: " + config.error());
    // A row at generation 1, which is also what NULL reads as, is stored and answered as 2.
    const std::int64_t generation = f.row.generation + 1;
    // An empty stored proxy path gives no file to write: the writer's own failure says so.
    const fs::path target = f.proxy.value_or(fs::path());
    // The proxy's folder may have gone along with the proxy, so it is made again before the write.
    if (target.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail("Erreur création dossier proxy: " + error_code_text(ec));
    }
    // Capturing by reference works because get() waits here, while f, target and config are still
    // alive.
    auto done = app.runtime()
                    .spawn_blocking([&] {
                      return imaging::write_proxy_file(*f.original, target, config->proxy_max_size,
                                                       config->proxy_quality,
                                                       std::uint32_t(f.row.orientation), nullptr);
                    })
                    .get();
    if (!done) return fail("Erreur spawn_blocking: " + done.error());
    if (!*done) return fail("Erreur régénération proxy: " + done->error());
    {
      // The lock is taken again just for this update, after the file is written, so a failed
      // rebuild leaves the stored generation as it was.
      ZV_TRY(auto g, catalog::lock_open_catalog(state));
      auto upd = (*g)->conn.execute("UPDATE photos SET proxy_generation = ? WHERE id = ?",
                                    {generation, id});
      if (!upd) return fail("Erreur mise à jour génération: " + upd.error());
    }
    ZV_INFO(kCommandsLog, "[photo_check_and_repair_proxy] Proxy régénéré (gen={}) pour photo {}",
            generation, id);
    return repair_answer("repaired", generation);
  }
  // The conversion to std::string makes this compare the text; == on two char pointers would
  // compare addresses.
  if (std::string(failing) == "illisible") {
    ZV_WARN(kCommandsLog,
            "[photo_check_and_repair_proxy] Proxy illisible et original absent pour photo {}", id);
    return repair_answer("damaged", std::nullopt);
  }
  ZV_WARN(kCommandsLog, "[photo_check_and_repair_proxy] Proxy ET raw absents pour photo {}", id);
  return repair_answer("missing_both", std::nullopt);
}

}  // namespace zv::geometry
