// The command that proposes, for target photos, the white balance and tone that make them look
// like a reference photo: each photo is loaded from the catalogue with its edits, rendered as an
// export would render it, reduced to at most 900 px and matched. Nothing is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/host/app.h"
#include "zelvio/look_match/look_match.h"

namespace zv::cmd {
class Registry;
}

namespace zv::look_match {

inline constexpr const char* kLookMatchLog = "zelvio_lib::look_match";

// {"photoId", "shotKelvin"} (other keys ignored) or [photoId, shotKelvin].
struct LookMatchTarget {
  std::string photo_id;
  std::optional<double> shot_kelvin;
  static Result<LookMatchTarget> from_json(const json& j);
};

// One entry of the answer; a failure has no wb and no tone and carries its reason.
struct LookMatchResult {
  std::string photo_id;
  std::optional<std::vector<double>> wb;    // kelvin, tint, shot kelvin used
  std::optional<std::vector<double>> tone;  // exposure, contrast, brightness, saturation
  std::optional<LookRegistration> coherence;
  bool recalage = false;
  double portee = 1.0;
  bool exposition_extreme = false;
  std::optional<std::string> erreur;
  ordered_json to_json() const;
};

struct LookSource {
  std::filesystem::path file;  // the proxy when there is one, else the RAW original
  gpu::ExportAdjustments adjustments;
  export_records::ExportTransforms transforms;
};

// The photo's file and replayed edits, under the catalogue lock. "Lock error: …", "Catalogue
// non ouvert", "Photo introuvable dans le catalogue", "Aucun fichier source pour cette photo".
Result<LookSource> load_look_source(const host::App& app, const std::string& photo_id);

// Rendered as exported, at most 900 px on its longer side.
Result<LookImage> render_look_image(const LookSource& source);

// Never fails as a whole: a failure is the entry's "erreur".
LookMatchResult match_look_target(const host::App& app, const std::string& reference_id,
                                  const LookImage& reference, const LookMatchTarget& target);

// The reference rendered once, then every target in order, "look-match:progress" after each.
// Fails only when the reference cannot be loaded or rendered.
Result<std::vector<LookMatchResult>> run_look_match(const host::App& app,
                                                    const std::string& reference_id,
                                                    const std::vector<LookMatchTarget>& targets,
                                                    const std::optional<std::string>& job_id);

// The working size of a rendered picture: longer side at most 900, each side at least 1.
std::pair<std::uint32_t, std::uint32_t> look_working_size(std::uint32_t width,
                                                          std::uint32_t height);

// look_match_compute.
void register_commands(cmd::Registry& r);

}  // namespace zv::look_match
