// What the practice software fetches of a patient's photos: the media list with its thumbnails
// and the export of edited images, shared by the loopback routes and the push sender. Blocking;
// run on the blocking pool. Each takes the catalogue lock itself for its short reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/catalog/scenarios/series_order.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::vdds_push {

namespace fs = std::filesystem;

struct MediaQuery {
  std::string system;
  std::string patid;
  std::optional<std::string> since;
  bool thumbs = false;
  std::optional<std::uint32_t> maxw;
  std::optional<std::uint32_t> maxh;
  std::optional<std::string> dir;
};

struct MediaItem {
  std::string mmoid;
  std::string photo_id;
  std::string date;
  std::string time;
  std::optional<std::string> thumbnail;
  std::optional<std::string> session_title;
  std::optional<std::string> step_name;
  std::optional<std::int64_t> step_position;
  std::optional<std::string> comment;
  ordered_json to_json() const;
};

struct MediaResponse {
  bool found = false;
  std::optional<std::string> patient_id;
  std::vector<MediaItem> items;
  std::vector<std::string> warnings;
  ordered_json to_json() const;
};

struct ExportRequest {
  std::vector<std::string> mmoids;
  std::string dir;
  std::optional<std::string> pvs;
};

struct ExportResponse {
  std::map<std::string, std::string> paths;   // MMOID as received → written file
  std::map<std::string, std::string> errors;  // MMOID as received → French message
  ordered_json to_json() const;
};

// The patient linked to (system, patid) and its photos, profile photo first, thumbnails written
// when asked; emits "vdds:media_served". "Catalogue non ouvert", the lock's text, the listing's
// error or "dossier vignettes {} : {}".
Result<MediaResponse> list_patient_media(const host::App& app, const MediaQuery& query);

// A JPEG of the photo fitting the box: its cached thumbnail when that decodes, else a render of
// the edited photo. "rendu {id} : …", "tampon RGBA invalide" or the writer's message.
Status write_media_jpeg(const host::App& app, const catalog::SeriesOrderPhoto& photo,
                        const fs::path& destination, std::uint32_t box_width,
                        std::uint32_t box_height);

// ("YYYYMMDD", "HH:MM") cut from a stored time; each "" when the text has not that shape.
std::pair<std::string, std::string> vdds_date_time(std::string_view text);
// "Photo de profil", else the trimmed step name, else the trimmed session title.
std::optional<std::string> media_comment(const catalog::SeriesOrderPhoto& photo);
// "zelvio-vdds/thumbs" under the private per-user temporary root.
Result<fs::path> default_media_thumbs_dir();

// One edited JPEG (quality 92, no GPS) per MMOID into `dir`, named by the MMOID as received.
// Fails as a whole only when the folder cannot be made: "dossier export {} : {}".
Result<ExportResponse> export_media_files(const host::App& app, const ExportRequest& request);

}  // namespace zv::vdds_push
