/*
 * Produces the JPEG of a catalogue photo for viewers, with its long edge at most 2048 pixels.
 * read_inputs gathers the source path and the saved edits under the catalogue lock and releases it
 * on return, so the slow rendering does not block the catalogue. render_remote_source then applies
 * the edits, scales down, drops the alpha channel and encodes.
 */
#include "zelvio/export/processor/render.h"

#include <cmath>

#include "remote_internal.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/memory.h"
#include "zelvio/export/queue/sources.h"
#include "zelvio/imaging/image_ops.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/network/remote_viewer/remote_routes.h"

namespace zv::remote_viewer {

namespace {

constexpr std::uint32_t kLongEdge = 2048;

// Stored paths are relative to the catalogue root unless written absolute (either platform).
std::optional<fs::path> resolve(const std::optional<std::string>& stored, const fs::path& root) {
  // An empty column counts as no path, like NULL.
  if (!stored || stored->empty()) return std::nullopt;
  return catalog::resolve_catalog_path(root, *stored);
}

struct RenderInputs {
  fs::path source;
  gpu::ExportAdjustments adjustments;
  export_records::ExportTransforms transforms;
};

Result<RenderInputs> read_inputs(const host::App& app, const std::string& id) {
  auto state = app ? app.try_state<catalog::CatalogState>() : nullptr;
  if (!state) return fail(catalog::kCatalogNotOpen);
  auto g = state->inner.lock();
  if (!g) return fail("Lock error: " + g.error());
  // The first dereference opens the lock result, the second the guard. The manager inside can
  // still be null, which is reported as a catalogue that is not open.
  const auto& manager = **g;
  if (!manager) return fail(catalog::kCatalogNotOpen);
  auto row = manager->conn.query_row(
      "SELECT proxy_path, raw_path FROM photos WHERE id = ?1", {sql::Value(id)},
      [](const sql::Row& r)
          -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        ZV_TRY(auto proxy, r.get<std::optional<std::string>>(0));
        ZV_TRY(auto raw, r.get<std::optional<std::string>>(1));
        return std::make_pair(std::move(proxy), std::move(raw));
      });
  // An unknown id and a failed query both end in this same message.
  if (!row) return fail("Photo introuvable dans le catalogue");
  const fs::path root = manager->config.root_path;
  const auto proxy = resolve(row->first, root);
  const auto raw = resolve(row->second, root);
  RenderInputs in;
  // A history that cannot be read leaves the photo as imported.
  if (auto loaded = export_queue::load_export_adjustments(manager->conn, id)) {
    in.adjustments = std::move(loaded->first);
    in.transforms = std::move(loaded->second);
  }
  std::optional<std::string> raw_text;
  if (raw) raw_text = raw->string();
  (void)export_queue::choose_export_source(manager->conn, id, raw_text, in.transforms,
                                           settings::ExportSourceMode::Proxy);
  // The proxy is preferred whenever the row has one, and the raw is the fallback. Nothing here
  // checks that the chosen file exists.
  if (proxy)
    in.source = *proxy;
  else if (raw)
    in.source = *raw;
  else
    return fail("Aucun fichier source pour cette photo");
  return in;
}

}  // namespace

// Keeps the proportions and never enlarges. 6000x4000 has a scale of 2048/6000 and becomes
// 2048x1365 (1365.33 rounded). For 10000x2 the short side would round from 0.41 to 0, so it is
// held at 1.
std::pair<std::uint32_t, std::uint32_t> remote_photo_size(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t l = std::max(w, h);
  if (l <= kLongEdge) return {w, h};
  const double s = double(kLongEdge) / double(l);
  auto side = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(1, std::uint32_t(std::llround(double(v) * s)));
  };
  return {side(w), side(h)};
}

Result<std::vector<std::uint8_t>> render_remote_source(
    const fs::path& source, const gpu::ExportAdjustments& adjustments,
    const export_records::ExportTransforms& transforms) {
  ZV_TRY(imaging::RgbaImage img,
         export_processor::render_export_image(source, &adjustments, &transforms, nullptr));
  const auto [w, h] = remote_photo_size(img.width, img.height);
  if (w != img.width || h != img.height) {
    // The pixels are replaced first, and width and height must follow at once: the loop and the
    // encoder below take their bounds from them.
    ZV_TRY(img.rgba, imaging::resize_rgba(img.rgba, img.width, img.height, w, h));
    img.width = w;
    img.height = h;
  }
  // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic.
  std::vector<std::uint8_t> rgb(std::size_t(img.width) * img.height * 3);
  // Copies three of every four bytes: pixel 2 goes from rgba offsets 8 to 10 into rgb offsets 6 to
  // 8. Alpha is discarded, not blended.
  for (std::size_t i = 0, n = std::size_t(img.width) * img.height; i < n; ++i) {
    rgb[i * 3] = img.rgba[i * 4];
    rgb[i * 3 + 1] = img.rgba[i * 4 + 1];
    rgb[i * 3 + 2] = img.rgba[i * 4 + 2];
  }
  imaging::JpegEncoderSetup setup;
  setup.quality = 85;
  auto jpeg = imaging::encode_jpeg(rgb, img.width, img.height, setup);
  give_back_memory_when_quiet();  // the decoded photo and its render, freed on return
  if (!jpeg) return fail("Encodage JPEG impossible : " + jpeg.error());
  return jpeg;
}

Result<std::vector<std::uint8_t>> render_remote_photo(const host::App& app,
                                                      const std::string& photo_id) {
  ZV_TRY(RenderInputs in, read_inputs(app, photo_id));
  return render_remote_source(in.source, in.adjustments, in.transforms);
}

}  // namespace zv::remote_viewer
