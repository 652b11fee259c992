/*
 * Serves a patient's photos to the practice programs: it lists them with their texts and optional
 * thumbnails, and writes full JPEG copies on request. Both ways name a photo by the mmoid built
 * from its id, so the ids of a listing can be handed back for an export. Rows and paths are read
 * under the catalogue lock, which is released before images are rendered or written. A photo that
 * fails becomes a warning or an error entry while the others go on.
 */
#include "zelvio/practice/vdds_push/media.h"

#include <algorithm>

#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/export/processor/processor.h"
#include "zelvio/export/processor/render.h"
#include "zelvio/host/paths.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/missing_view.h"
#include "zelvio/practice/vdds_push/edited_render.h"
#include "zelvio/practice/vdds_push/records.h"
#include "zelvio/practice/vdds_push/runner.h"

namespace zv::vdds_push {

using vdds_push::kBridgeTarget;
using vdds_push::trimmed;

namespace {

ordered_json or_null(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Lower case of the whole text (ASCII and the Latin-1 supplement), for the stored systems.
std::string lower_system(std::string_view s) { return ascii_lower_text(trimmed(s)); }

// Needs the catalogue state to be registered in the app beforehand, as the pointer is dereferenced
// directly.
catalog::CatalogState& catalog_of(const host::App& app) {
  return *app.try_state<catalog::CatalogState>();
}

// Checks that the buffer holds w × h pixels of four bytes before the JPEG is written within the
// bounds bw and bh. A longer buffer is accepted; 4 × 2 pixels need at least 32 bytes.
Status write_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                  const fs::path& dest, std::uint32_t bw, std::uint32_t bh) {
  const std::uint64_t need = std::uint64_t(w) * h * 4;
  // With both sides near the 32-bit maximum the product passes 64 bits and wraps. Dividing back
  // reveals that; otherwise a small buffer could pass the size test below.
  if (w && need / w / 4 != h) return fail("tampon RGBA invalide");
  if (rgba.size() < need) return fail("tampon RGBA invalide");
  return imaging::write_fitted_jpeg(rgba, w, h, dest, bw, bh);
}

}  // namespace

// Absent optional values are written as null, not left out, so every item carries the same keys.
ordered_json MediaItem::to_json() const {
  ordered_json o;
  o["mmoid"] = mmoid;
  o["photoId"] = photo_id;
  o["date"] = date;
  o["time"] = time;
  o["thumbnail"] = or_null(thumbnail);
  o["sessionTitle"] = or_null(session_title);
  o["stepName"] = or_null(step_name);
  o["stepPosition"] = step_position ? ordered_json(*step_position) : ordered_json(nullptr);
  o["comment"] = or_null(comment);
  o["placeholder"] = false;
  return o;
}

// sessionId and missingSlots do not depend on the response: they are null and an empty array each
// time.
ordered_json MediaResponse::to_json() const {
  ordered_json o;
  o["found"] = found;
  o["patientId"] = or_null(patient_id);
  o["sessionId"] = nullptr;
  o["items"] = ordered_json::array();
  for (const auto& i : items) o["items"].push_back(i.to_json());
  o["missingSlots"] = ordered_json::array();
  o["warnings"] = warnings;
  return o;
}

ordered_json ExportResponse::to_json() const {
  ordered_json o;
  o["paths"] = ordered_json::object();
  for (const auto& [k, v] : paths) o["paths"][k] = v;
  o["errors"] = ordered_json::object();
  for (const auto& [k, v] : errors) o["errors"][k] = v;
  return o;
}

// Picks the parts by position, without checking the digits: "2024-03-05T14:07:09" gives "20240305"
// and "14:07". A text that is too short or lacks the separators leaves that part empty, and
// callers test the date for emptiness.
std::pair<std::string, std::string> vdds_date_time(std::string_view text) {
  const std::string t = trimmed(text);
  std::string date, time;
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-')
    date = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2);
  if (t.size() >= 16 && t[13] == ':') time = t.substr(11, 5);
  return {date, time};
}

// The first match wins: the profile photo, then a step name, then a session title. Names of white
// space only count as absent.
std::optional<std::string> media_comment(const catalog::SeriesOrderPhoto& p) {
  if (p.is_profile_photo) return std::string("Photo de profil");
  if (p.step_name && !trimmed(*p.step_name).empty()) return trimmed(*p.step_name);
  if (p.session_title && !trimmed(*p.session_title).empty()) return trimmed(*p.session_title);
  return std::nullopt;
}

Result<fs::path> default_media_thumbs_dir() {
  ZV_TRY(fs::path root, host::private_temp_dir());
  return root / "zelvio-vdds" / "thumbs";
}

// Uses the cached thumbnail when it is a regular file that decodes, and otherwise renders the
// edited photo from its proxy or original. A missing or damaged thumbnail is therefore no error,
// only slower; a failed write after a good decode is returned as it is.
Status write_media_jpeg(const host::App& app, const catalog::SeriesOrderPhoto& photo,
                        const fs::path& destination, std::uint32_t bw, std::uint32_t bh) {
  if (photo.cached_thumbnail && !photo.cached_thumbnail->empty()) {
    if (auto path = thumbnail_cache::thumbnail_cache_path(app, *photo.cached_thumbnail)) {
      std::error_code ec;
      if (fs::is_regular_file(*path, ec)) {
        if (auto img = imaging::decode_image_rgba(*path, 1, nullptr, false))
          return write_rgba(img->rgba, img->width, img->height, destination, bw, bh);
      }
    }
  }
  ZV_TRY(auto inputs, vdds_push::render_edited_photo(catalog_of(app), photo.id, photo.proxy_path,
                                                     photo.original_path));
  auto img = export_processor::render_export_image(inputs.source, &inputs.adjustments,
                                                   &inputs.transforms, nullptr);
  if (!img) return fail("rendu " + photo.id + " : " + img.error());
  return write_rgba(img->rgba, img->width, img->height, destination, bw, bh);
}

Result<MediaResponse> list_patient_media(const host::App& app, const MediaQuery& q) {
  std::string patient;
  std::vector<catalog::SeriesOrderPhoto> rows;
  {
    // The guard lives only in this block, so rendering and writing the thumbnails below do not
    // hold the catalogue lock.
    ZV_TRY(auto guard, catalog::lock_open_catalog(catalog_of(app)));
    catalog::CatalogManager& m = **guard;
    // When several patients carry the same external id, the one updated last is taken.
    auto found = m.conn.query_optional(
        "SELECT id FROM patients WHERE deleted_at IS NULL AND external_system = ?1 AND "
        "external_id = ?2 ORDER BY updated_at DESC LIMIT 1",
        {lower_system(q.system), trimmed(q.patid)},
        [](const sql::Row& r) { return r.get<std::string>(0); });
    // A failed query and an unknown patient both end in the default response, not in an error.
    if (!found || !*found) return MediaResponse{};
    patient = **found;
    ZV_TRY(rows, catalog::patient_photos_in_series_order(m, patient, std::nullopt));
    // Brings the profile photo to the front; a stable partition keeps the series order of the
    // others, which a plain partition need not do.
    std::stable_partition(rows.begin(), rows.end(),
                          [](const catalog::SeriesOrderPhoto& p) { return p.is_profile_photo; });
  }
  std::optional<std::string> since;
  // A value that is not eight characters long after trimming is ignored, and the list is then not
  // filtered by date.
  if (q.since && trimmed(*q.since).size() == 8) since = trimmed(*q.since);
  std::size_t left_out = 0;
  if (since) {
    std::erase_if(rows, [&](const catalog::SeriesOrderPhoto& p) {
      const auto d1 = vdds_date_time(p.captured_at).first;
      const auto d2 = vdds_date_time(p.created_at).first;
      // Dates written as YYYYMMDD sort as text. A photo goes only if its capture date is known and
      // earlier and its creation date is not on or after the limit: with since 20240301, one
      // captured on 20240210 but added on 20240305 stays. A photo without a capture date stays
      // too.
      const bool out = !d1.empty() && d1 < *since && (d2.empty() || d2 < *since);
      left_out += out;
      return out;
    });
  }
  std::optional<fs::path> folder;
  if (q.thumbs) {
    if (q.dir) {
      folder = fs::path(*q.dir);
    } else {
      ZV_TRY(folder, default_media_thumbs_dir());
    }
    std::error_code ec;
    // Created before the loop, so an unusable folder fails the request once instead of giving one
    // warning per photo.
    fs::create_directories(*folder, ec);
    if (ec) return fail("dossier vignettes " + folder->string() + " : " + error_code_text(ec));
  }
  // Unset bounds become 320 × 240, and smaller requests are raised to 16: a maxw of 5 gives 16.
  const std::uint32_t bw = std::max<std::uint32_t>(q.maxw.value_or(320), 16);
  const std::uint32_t bh = std::max<std::uint32_t>(q.maxh.value_or(240), 16);
  MediaResponse out;
  out.found = true;
  out.patient_id = patient;
  std::size_t with_thumb = 0;
  for (const auto& p : rows) {
    MediaItem it;
    it.mmoid = vdds_push::mmoid_for_photo(p.id);
    it.photo_id = p.id;
    std::tie(it.date, it.time) = vdds_date_time(p.captured_at);
    if (folder) {
      // The mmoid consists of letters and digits only, so it can serve as a file name, and a
      // repeated request for the same photo writes to the same path.
      const fs::path dest = *folder / (it.mmoid + ".jpg");
      if (auto w = write_media_jpeg(app, p, dest, bw, bh)) {
        it.thumbnail = dest.string();
        ++with_thumb;
      } else {
        // The photo is still listed, only without a thumbnail.
        out.warnings.push_back("vignette " + p.id + " : " + w.error());
      }
    }
    it.session_title = p.session_title;
    it.step_name = p.step_name;
    it.step_position = p.step_position;
    it.comment = media_comment(p);
    out.items.push_back(std::move(it));
  }
  ZV_INFO(kBridgeTarget,
          "[VDDS] media {}/{} → patient {} : {} image(s), {} vignette(s), depuis={} ({} "
          "écartée(s) par la date)",
          q.system, q.patid, patient, out.items.size(), with_thumb, since.value_or("-"), left_out);
  ordered_json ev;
  ev["patientId"] = patient;
  ev["sessionId"] = nullptr;
  ev["count"] = out.items.size();
  ev["missingSlots"] = ordered_json::array();
  ev["system"] = q.system;
  (void)app.emit("vdds:media_served", ev);
  return out;
}

// Fails as a whole only when the folder cannot be created. After that each requested id gets an
// entry in paths or in errors, under the text the caller sent, so the caller can match results to
// its request.
Result<ExportResponse> export_media_files(const host::App& app, const ExportRequest& req) {
  const fs::path dir(req.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("dossier export " + req.dir + " : " + error_code_text(ec));
  auto recipe = export_records::default_export_recipe("VDDS");
  recipe.quality = 92;
  // Metadata is kept in the copies, but the position is stripped from it.
  recipe.include_metadata = true;
  recipe.strip_gps = true;
  ExportResponse out;
  auto& state = catalog_of(app);
  for (const auto& mmoid : req.mmoids) {
    auto id = vdds_push::parse_mmoid(mmoid);
    if (!id) {
      out.errors[mmoid] = "identifiant d'image inconnu";
      continue;
    }
    std::optional<fs::path> proxy, raw;
    {
      // The lock is taken anew for each photo and dropped before its rendering, so a long export
      // does not keep the catalogue locked throughout.
      auto guard = catalog::lock_open_catalog(state);
      if (!guard) {
        out.errors[mmoid] = guard.error();
        continue;
      }
      catalog::CatalogManager& m = ***guard;
      // A photo marked as deleted is reported like one that does not exist.
      auto row = m.conn.query_row(
          "SELECT proxy_path, raw_path FROM photos WHERE id = ?1 AND deleted_at IS NULL", {*id},
          [](const sql::Row& r)
              -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
            ZV_TRY(auto a, r.get<std::optional<std::string>>(0));
            ZV_TRY(auto b, r.get<std::optional<std::string>>(1));
            return std::pair{a, b};
          });
      if (!row) {
        out.errors[mmoid] = "image introuvable dans le catalogue";
        continue;
      }
      const fs::path& root = m.config.root_path;
      // An absent or empty column gives no path, so that an empty text is not resolved against the
      // catalogue root.
      auto resolve = [&](const std::optional<std::string>& s) -> std::optional<fs::path> {
        if (!s || s->empty()) return std::nullopt;
        return catalog::resolve_catalog_path(root, *s);
      };
      proxy = resolve(row->first);
      raw = resolve(row->second);
    }
    auto inputs = vdds_push::render_edited_photo(state, *id, proxy, raw);
    if (!inputs) {
      out.errors[mmoid] = inputs.error();
      continue;
    }
    const fs::path target = dir / (mmoid + ".jpg");
    auto written = export_processor::export_photo_file(
        inputs->source, target, recipe, &inputs->adjustments, &inputs->transforms, nullptr, {},
        std::nullopt, std::nullopt, std::nullopt);
    if (written)
      out.paths[mmoid] = written->path;
    else
      out.errors[mmoid] = written.error();
  }
  ZV_INFO(kBridgeTarget, "[VDDS] export : {} réussie(s), {} en échec → {}", out.paths.size(),
          out.errors.size(), req.dir);
  return out;
}

}  // namespace zv::vdds_push
