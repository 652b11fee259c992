/*
 * Answers a request to match target photos to a reference by running one render-and-fit per photo.
 * The reference is loaded and rendered once, and the same picture then serves all targets, which
 * are handled one after another in request order. Each target goes through catalogue lookup,
 * neutralised edits, rendering, reduction and the fit, and ends as one answer entry. Errors split
 * in two: a reference problem ends the run, while a target problem becomes text in its own entry
 * and the loop goes on. The catalogue lock is held during lookup and released before rendering
 * starts.
 */
#include "zelvio/look_match/command/look_match_command.h"

#include <fmt/format.h>

#include <cmath>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/log.h"
#include "zelvio/export/processor/render.h"
#include "zelvio/export/queue/sources.h"
#include "zelvio/gpu/model/tone_luts.h"
#include "zelvio/host/runtime.h"
#include "zelvio/imaging/image_ops.h"

namespace zv::look_match {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWorkingSide = 900;
constexpr double kDefaultShotKelvin = 5000;

// JSON has no NaN or infinity, so a non-finite value is written as null.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// An absent vector becomes null as a whole. A non-finite element becomes null in its own place, so
// the positions of the others keep their meaning.
json numbers(const std::optional<std::vector<double>>& v) {
  if (!v) return nullptr;
  json a = json::array();
  for (double x : *v) a.push_back(number(x));
  return a;
}

// An empty stored path counts as absent, so a photo whose proxy path is "" falls through to its
// RAW file.
std::optional<std::string> stored_file(const fs::path& root, const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return catalog::resolve_catalog_path(root, *s).string();
}

// Serves the log line alone. The doubled braces are fmt's escape for literal ones.
std::string settings_text(const std::optional<Settings>& s) {
  if (!s) return "None";
  return fmt::format("Some(Settings {{ kelvin: {}, tint: {}, exposure: {}, contrast: {} }})",
                     s->kelvin, s->tint, s->exposure, s->contrast);
}

// The other members keep their defaults, so a failed entry has null wb, tone and coherence, and
// portee 1.
LookMatchResult failure(const std::string& photo_id, std::string reason) {
  LookMatchResult r;
  r.photo_id = photo_id;
  r.erreur = std::move(reason);
  return r;
}

// The emit result is dropped on purpose: a progress event that cannot be delivered does not stop
// the matching.
void emit_progress(const host::App& app, const std::optional<std::string>& job_id, std::size_t done,
                   std::size_t total) {
  ordered_json p;
  p["jobId"] = job_id ? json(*job_id) : json(nullptr);
  p["done"] = done;
  p["total"] = total;
  (void)app.emit("look-match:progress", p);
}

}  // namespace

Result<LookMatchTarget> LookMatchTarget::from_json(const json& j) {
  LookMatchTarget t;
  if (j.is_array()) {
    // The array form is positional, so its length must be exactly 2 before j[0] and j[1] are read.
    if (j.size() != 2)
      return fail("invalid length " + std::to_string(j.size()) +
                  ", expected struct LookMatchTarget with 2 elements");
    ZV_TRY(t.photo_id, read_value<std::string>(j[0]));
    ZV_TRY(t.shot_kelvin, read_value<std::optional<double>>(j[1]));
    return t;
  }
  if (!j.is_object()) return fail(invalid_type(j, "struct LookMatchTarget"));
  FieldReader f(j, "struct LookMatchTarget");
  f.req("photoId", t.photo_id).opt("shotKelvin", t.shot_kelvin);
  return f.finish(std::move(t));
}

ordered_json LookMatchResult::to_json() const {
  ordered_json j;
  j["photoId"] = photo_id;
  j["wb"] = numbers(wb);
  j["tone"] = numbers(tone);
  j["coherence"] = coherence ? coherence->coherence_json() : ordered_json(nullptr);
  j["recalage"] = recalage;
  j["portee"] = number(portee);
  j["expositionExtreme"] = exposition_extreme;
  j["erreur"] = erreur ? json(*erreur) : json(nullptr);
  return j;
}

std::pair<std::uint32_t, std::uint32_t> look_working_size(std::uint32_t width,
                                                          std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= kWorkingSide) return {width, height};
  // Both sides share one factor, which keeps the proportions: 6000 × 4000 gives 0.15 and so 900 ×
  // 600.
  const double factor = double(kWorkingSide) / double(longer);
  auto side = [&](std::uint32_t v) {
    // The floor of 1 matters for very narrow pictures: 5000 × 2 scales the short side to 0.36,
    // which rounds to 0 and is raised to 1.
    return std::max<std::uint32_t>(1, std::uint32_t(std::round(double(v) * factor)));
  };
  return {side(width), side(height)};
}

Result<LookSource> load_look_source(const host::App& app, const std::string& photo_id) {
  auto state = app.try_state<catalog::CatalogState>();
  if (!state) return fail(catalog::kCatalogNotOpen);
  // The guard lives until the function returns, so the row query and the replay of edits both run
  // under the lock.
  auto guard = state->inner.lock();
  if (!guard) return fail("Lock error: " + guard.error());
  // The lock can succeed with no catalogue open. This test has to come before the triple
  // dereference below.
  if (!**guard) return fail(catalog::kCatalogNotOpen);
  catalog::CatalogManager& m = ***guard;
  struct Paths {
    std::optional<std::string> proxy, raw;
  };
  auto row = m.conn.query_row("SELECT proxy_path, raw_path FROM photos WHERE id = ?1", {photo_id},
                              [](const sql::Row& r) -> Result<Paths> {
                                Paths p;
                                ZV_TRY(p.proxy, r.get<std::optional<std::string>>(0));
                                ZV_TRY(p.raw, r.get<std::optional<std::string>>(1));
                                return p;
                              });
  // A failed query or an unreadable column ends here too, with the same message as a missing row.
  if (!row) return fail("Photo introuvable dans le catalogue");
  const auto proxy = stored_file(m.config.root_path, row->proxy);
  const auto raw = stored_file(m.config.root_path, row->raw);
  LookSource s;
  // A history that cannot be replayed renders the photo unedited.
  if (auto replay = export_queue::load_export_adjustments(m.conn, photo_id)) {
    s.adjustments = std::move(replay->first);
    s.transforms = std::move(replay->second);
  }
  (void)export_queue::choose_export_source(m.conn, photo_id, raw, s.transforms,
                                           settings::ExportSourceMode::Proxy);
  // The proxy wins when both paths are stored. Whether the file exists on disk is not checked
  // here; a missing one shows up as a render error.
  if (proxy)
    s.file = *proxy;
  else if (raw)
    s.file = *raw;
  else
    return fail("Aucun fichier source pour cette photo");
  return s;
}

Result<LookImage> render_look_image(const LookSource& source) {
  ZV_TRY(imaging::RgbaImage picture,
         export_processor::render_export_image(source.file, &source.adjustments, &source.transforms,
                                               nullptr));
  // The size is reduced after rendering, so the edits are applied to the picture as an export
  // would see it.
  const auto [w, h] = look_working_size(picture.width, picture.height);
  // A picture already within 900 px skips the resampling and keeps its pixels unchanged.
  if (w != picture.width || h != picture.height) {
    ZV_TRY(picture.rgba, imaging::resize_rgba(picture.rgba, picture.width, picture.height, w, h));
    picture.width = w;
    picture.height = h;
  }
  return rgba_to_look_image(picture.rgba, picture.width, picture.height);
}

LookMatchResult match_look_target(const host::App& app, const std::string& reference_id,
                                  const LookImage& reference, const LookMatchTarget& target) {
  const std::string& id = target.photo_id;
  // Comes before any loading, so listing the reference among the targets costs no render and gives
  // an entry with a reason.
  if (id == reference_id) return failure(id, "C'est la photo de référence");
  auto source = load_look_source(app, id);
  if (!source) return failure(id, source.error());
  // A missing, non-finite or out-of-range value falls back to 5000: 900 is replaced, 1000 is kept.
  // The same k then feeds the neutral white balance, the fit and the third number of the answer's
  // wb, and these three must agree.
  const double k = target.shot_kelvin && std::isfinite(*target.shot_kelvin) &&
                           *target.shot_kelvin >= 1000 && *target.shot_kelvin <= 50000
                       ? *target.shot_kelvin
                       : kDefaultShotKelvin;
  // Has to be read before the tone is overwritten below. Brightness and saturation are carried
  // through the fit unchanged and returned, whereas the photo's own exposure and contrast are
  // discarded and fitted afresh.
  gpu::ToneValues tone;
  if (source->adjustments.tone)
    if (auto t = gpu::parse_tone_values(*source->adjustments.tone)) tone = *t;
  // The target is matched from a neutral look: its own white balance and tone would be fitted
  // on top of themselves.
  source->adjustments.wb = json::array({k, 0.0, k});
  source->adjustments.tone = json::array({0.0, 0.0, 0.0, 0.0});
  auto image = render_look_image(*source);
  if (!image) return failure(id, image.error());

  const LookMatchOutcome out = match_look(reference, *image, k, tone.brightness, tone.saturation);
  ZV_INFO(kLookMatchLog,
          "[Répliquer le rendu] {} : corrélation {:.3f}, cohérent {}, recalage {}, couples {}, "
          "réglages {}, portée {:.2f}",
          id, out.registration.correlation, out.registration.coherent, out.registration.recalage,
          out.samples, settings_text(out.settings), out.portee);
  LookMatchResult r;
  r.photo_id = id;
  r.coherence = out.registration;
  r.recalage = out.registration.recalage;
  // The registration was stored above, so this entry carries its coherence alongside the reason.
  if (!out.settings) {
    r.erreur = "Pas assez de zones comparables entre les deux photos";
    return r;
  }
  const Settings& s = *out.settings;
  r.wb = std::vector<double>{s.kelvin, s.tint, k};
  r.tone =
      std::vector<double>{s.exposure, s.contrast, double(tone.brightness), double(tone.saturation)};
  r.portee = out.portee;
  // Tests the rounded exposure: a fitted 1.98 has become 2.0 and sets the flag, while 1.97 has
  // become 1.95 and does not. The fit itself stays within ±3.
  r.exposition_extreme = std::abs(s.exposure) >= 2.0;
  return r;
}

Result<std::vector<LookMatchResult>> run_look_match(const host::App& app,
                                                    const std::string& reference_id,
                                                    const std::vector<LookMatchTarget>& targets,
                                                    const std::optional<std::string>& job_id) {
  // Both steps on the reference precede the first progress event, so a failure here returns
  // without having emitted one.
  ZV_TRY(const LookSource source, load_look_source(app, reference_id));
  ZV_TRY(const LookImage reference, render_look_image(source));
  std::vector<LookMatchResult> results;
  results.reserve(targets.size());
  // Announces the total before any work: three targets give the done values 0, 1, 2 and 3. Failed
  // targets count as done as well.
  emit_progress(app, job_id, 0, targets.size());
  for (const auto& target : targets) {
    results.push_back(match_look_target(app, reference_id, reference, target));
    emit_progress(app, job_id, results.size(), targets.size());
  }
  return results;
}

namespace {

// The matching runs on a blocking task because it renders and fits for a long time. The lambda
// captures locals by reference, which holds because get() waits for the task before this function
// can return.
Result<ordered_json> cmd_look_match_compute(cmd::Ctx& c) {
  auto reference_id = c.req<std::string>("referenceId");
  auto targets = c.req<std::vector<LookMatchTarget>>("targets");
  auto job_id = c.opt<std::string>("jobId");
  const host::App& app = c.app();
  auto done =
      app.runtime()
          .spawn_blocking([&] { return run_look_match(app, reference_id, targets, job_id); })
          .get();
  // Two results are nested: the outer one tells whether the task ran to its end, the inner one is
  // run_look_match's own error and is passed on unchanged.
  if (!done) return fail("Calcul interrompu : " + done.error());
  if (!*done) return std::move(*done).take_error();
  ordered_json answer = ordered_json::array();
  for (const auto& r : **done) answer.push_back(r.to_json());
  return answer;
}

}  // namespace

void register_commands(cmd::Registry& r) {
  r.add("look_match_compute", cmd::Mode::Async, &cmd_look_match_compute);
}

}  // namespace zv::look_match
