/*
 * Lines up an "after" photo with a "before" photo and answers with JSON giving the resulting
 * picture's path and the transform used. One command takes two catalog ids and tries eye
 * detection, then mouth colour, and finally returns the unchanged after photo. The other takes two
 * paths and four marked points per photo, turns the points into pixels, derives a transform with
 * landmark_transform and warps the after image. Output files go to an "aligned" folder two levels
 * above the before photo.
 */
#include "alignment.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "composite/board.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/export/reports/reports.h"
#include "zelvio/face_detection/face_detection.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/mouth_alignment/mouth_alignment.h"

namespace zv::reports {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLog = "zelvio_lib::catalog::comparison";

// Rust-like parent: none for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  // parent_path of a root returns the root itself, so without this test a climb would never run
  // out. A bare name such as "a.jpg" has the empty path as parent, and that one has none.
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// Goes up two levels from the file: /cat/raw/a.jpg gives /cat/aligned. A path with fewer levels,
// such as /a.jpg, is refused. An existing folder is not an error for create_directories.
Result<fs::path> aligned_folder(const fs::path& before) {
  auto parent = parent_of(before);
  auto grand = parent ? parent_of(*parent) : std::nullopt;
  if (!grand) return fail("Impossible de déterminer le répertoire du catalogue");
  const fs::path folder = *grand / "aligned";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Erreur création dossier aligned: " + ec.message());
  return folder;
}

// JPEG at quality 75, alpha dropped, no profile and no metadata.
Status write_aligned_jpeg(const imaging::RgbaImage& img, const fs::path& path) {
  const std::vector<std::uint8_t> rgb = rgba_to_rgb(img.rgba);
  imaging::JpegEncoderSetup setup;
  setup.quality = 75;
  ZV_TRY(auto bytes, imaging::encode_jpeg(rgb, img.width, img.height, setup));
  // The view only borrows bytes, which stays alive until the call returns.
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A path as valid text, invalid bytes replaced.
std::string path_text(const fs::path& p) {
  // Dumping with the replace handler turns invalid UTF-8 into U+FFFD, and parsing gives the
  // cleaned string back. With the default strict handler, dumping a reply that holds such a path
  // would throw.
  return json::parse(json(p.string()).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

// Builds the one reply shape shared by the three outcomes of comparison_align_images. success is
// derived from error, and the error key appears only when there is one.
ordered_json result_json(const fs::path& aligned, double confidence, const std::string& method,
                         double x, double y, double scale, double rotation,
                         const std::optional<std::string>& error) {
  ordered_json j;
  j["alignedPath"] = path_text(aligned);
  j["confidence"] = confidence;
  j["method"] = method;
  j["offset"] = ordered_json{{"x", x}, {"y", y}};
  j["scale"] = scale;
  j["rotation"] = rotation;
  j["success"] = !error;
  if (error) j["error"] = *error;
  return j;
}

Result<ordered_json> comparison_align_images(catalog::CatalogState& state,
                                             const std::string& before_id,
                                             const std::string& after_id,
                                             const std::string& method) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  // m refers into the object held by g, so g has to stay in scope for as long as m is used.
  catalog::CatalogManager& m = **g;
  // COALESCE returns the first value that is not NULL: the proxy if the photo has one, otherwise
  // the raw file.
  const char* sql = "SELECT COALESCE(proxy_path, raw_path) FROM photos WHERE id = ?";
  auto before_stored = m.conn.query_value<std::string>(sql, {before_id});
  if (!before_stored) return fail("Photo 'avant' non trouvée: " + before_stored.error());
  auto after_stored = m.conn.query_value<std::string>(sql, {after_id});
  if (!after_stored) return fail("Erreur chargement photo 'après': " + after_stored.error());
  const fs::path before_path = catalog::resolve_catalog_path(m.config.root_path, *before_stored),
                 after_path = catalog::resolve_catalog_path(m.config.root_path, *after_stored);
  // Both ids name the output file: only plain names may.
  for (const std::string* id : {&before_id, &after_id})
    if (!thumbnail_cache::is_plain_photo_id(*id))
      return fail("Identifiant de photo invalide : " + *id);
  ZV_TRY(fs::path folder, aligned_folder(before_path));
  // The name depends only on the two ids, so aligning the same pair again targets the same file.
  const fs::path output = folder / ("aligned_" + before_id + "_" + after_id + ".jpg");
  auto before = imaging::decode_general_rgb(before_path);
  if (!before) return fail("Erreur chargement image avant: " + before.error());
  auto after = imaging::decode_general_rgb(after_path);
  if (!after) return fail("Erreur chargement image après: " + after.error());
  ZV_INFO(kLog, "Tentative d'alignement par IA (détection de visage Ultra-Light)...");
  // The views hold pointers into the decoded buffers, so before and after must outlive them. The 3
  // matches the RGB layout of three bytes per pixel.
  const face_detection::ImageView bv{before->rgb.data(), before->width, before->height, 3};
  const face_detection::ImageView av{after->rgb.data(), after->width, after->height, 3};
  if (auto eyes = face_detection::align_by_eyes(bv, av)) {
    ZV_INFO(kLog, "Alignement IA réussi: méthode={}, conf={:.1f}%", eyes->method,
            eyes->confidence * 100);
    const mouth_alignment::AlignmentTransform t{eyes->tx, eyes->ty, eyes->scale, eyes->rotation};
    // The after image is the one transformed, and it is drawn on a canvas of the before image's
    // size. With a 3000x2000 before and a 4000x3000 after, the result is 3000x2000.
    const auto warped = mouth_alignment::warp_aligned_image(mouth_alignment::rgb_to_rgba(*after), t,
                                                            before->width, before->height);
    // A failed save ends the command with an error; the colour method is tried only when no eye
    // alignment was found.
    if (auto w = write_aligned_jpeg(warped, output); !w)
      return fail("Erreur sauvegarde image alignée: " + w.error());
    return result_json(output, eyes->confidence, "ai_" + eyes->method, eyes->tx, eyes->ty,
                       eyes->scale, eyes->rotation, std::nullopt);
  }
  ZV_INFO(kLog, "Détection IA échouée, fallback sur détection par couleur...");
  // This step works from the file paths and is given the output path, unlike the eye step, which
  // uses the decoded pixels.
  auto mouth = mouth_alignment::align_by_mouth(before_path, after_path, output);
  if (mouth) {
    const auto& t = mouth->transform;
    // The caller's method does not choose the algorithm. It is only a label in the reply, prefixed
    // with "color_" here and used bare in the last resort below; the eye step reports the
    // detector's own method.
    return result_json(output, mouth->confidence, "color_" + method, t.tx, t.ty, t.scale,
                       t.rotation, std::nullopt);
  }
  ZV_WARN(kLog, "Alignement automatique échoué: {}. Utilisation de l'image originale.",
          mouth.error());
  // Still an ok Result: the reply has success false, the error text, the after photo's own path
  // and a neutral transform with scale 1 and zero offset.
  return result_json(after_path, 0.0, method, 0, 0, 1.0, 0.0, mouth.error());
}

// Brings an angle into (−π, π] by whole turns: 350° becomes −10°, and exactly −π becomes π. It is
// given the difference of two atan2 results, which lies within ±2π, so one step is enough.
double wrap_angle(double a) {
  constexpr double pi = std::numbers::pi;
  while (a <= -pi) a += 2 * pi;
  while (a > pi) a -= 2 * pi;
  return a;
}

std::string flags(const LandmarkSet& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < 4; ++i)
    out += std::string(i ? ", " : "") + (s.points[i] ? "true" : "false");
  return out + "]";
}

std::string dump_set(const LandmarkSet& s) {
  // The names must keep the order used by LandmarkSet::from_json, since both go by index into
  // points.
  static const char* names[] = {"incisorLeft", "incisorRight", "canineLeft", "canineRight"};
  std::string out = "{";
  for (std::size_t i = 0; i < 4; ++i) {
    out += fmt::format("{}{}: ", i ? ", " : "", names[i]);
    out += s.points[i] ? fmt::format("({}, {})", s.points[i]->x, s.points[i]->y) : "absent";
  }
  return out + "}";
}

std::string dump_points(const std::array<Point2, 4>& p) {
  return fmt::format("[({:.1f}, {:.1f}), ({:.1f}, {:.1f}), ({:.1f}, {:.1f}), ({:.1f}, {:.1f})]",
                     p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y, p[3].x, p[3].y);
}

// Uses the marked points alone, with no face detection and no catalog lookup. Unlike
// comparison_align_images it has no fallback: a missing point, an unreadable image or a failed
// save is returned as an error.
Result<ordered_json> comparison_align_with_landmarks(const std::string& before_path,
                                                     const std::string& after_path,
                                                     const LandmarkSet& lb, const LandmarkSet& la) {
  ZV_INFO(kLog, "=== comparison_align_with_landmarks CALLED ===");
  ZV_INFO(kLog, "Before path: {}", before_path);
  ZV_INFO(kLog, "After path: {}", after_path);
  ZV_INFO(kLog, "Landmarks before: {}", dump_set(lb));
  ZV_INFO(kLog, "Landmarks after: {}", dump_set(la));
  ZV_INFO(kLog, "Before points present: {}", flags(lb));
  ZV_INFO(kLog, "After points present: {}", flags(la));
  // All eight points must be present before the images are decoded. The conversion to pixels below
  // dereferences them without another test.
  for (const LandmarkSet* s : {&lb, &la})
    for (const auto& p : s->points)
      if (!p) {
        ZV_ERROR(kLog, "Missing landmarks! before: {}, after: {}", flags(lb), flags(la));
        return fail("Tous les points de repère doivent être définis");
      }
  auto before = imaging::decode_general_rgb(before_path);
  if (!before) return fail("Erreur chargement image avant: " + before.error());
  auto after = imaging::decode_general_rgb(after_path);
  if (!after) return fail("Erreur chargement image après: " + after.error());
  std::array<Point2, 4> b{}, a{};
  for (std::size_t i = 0; i < 4; ++i) {
    // Points arrive as percentages of their own photo's size: x = 25 in a 4000 pixel wide image is
    // pixel 1000. Each set must use its own image's dimensions, as the two photos may differ in
    // size.
    b[i] = {lb.points[i]->x * before->width / 100.0, lb.points[i]->y * before->height / 100.0};
    a[i] = {la.points[i]->x * after->width / 100.0, la.points[i]->y * after->height / 100.0};
  }
  ZV_INFO(kLog, "Landmarks manual alignment:");
  ZV_INFO(kLog, "Before image: {}x{}", before->width, before->height);
  ZV_INFO(kLog, "After image: {}x{}", after->width, after->height);
  ZV_INFO(kLog, "Before points (px): {}", dump_points(b));
  ZV_INFO(kLog, "After points (px): {}", dump_points(a));
  // The before points come first. Swapping the arguments would give the transform from before to
  // after, while the after image is the one warped.
  const LandmarkTransform t = landmark_transform(b, a);
  ZV_INFO(kLog,
          "Computed transform: scale={:.3f}, offset=({:.1f}, {:.1f}), rotation={:.2f}°, "
          "confidence={:.2f}",
          t.scale, t.tx, t.ty, t.rotation, t.confidence);
  // The warp takes floats; the reply further down reports the unrounded doubles.
  const mouth_alignment::AlignmentTransform wt{float(t.tx), float(t.ty), float(t.scale),
                                               float(t.rotation)};
  const auto warped = mouth_alignment::warp_aligned_image(mouth_alignment::rgb_to_rgba(*after), wt,
                                                          before->width, before->height);
  ZV_TRY(fs::path folder, aligned_folder(fs::path(before_path)));
  // A new UUID in each name means that every successful call adds another file, where the id-based
  // command reuses its name.
  const fs::path output = folder / ("aligned_landmarks_" + uuid_v4() + ".jpg");
  if (auto w = write_aligned_jpeg(warped, output); !w)
    return fail("Erreur sauvegarde image alignée: " + w.error());
  ordered_json j;
  j["alignedPath"] = path_text(output);
  j["originalPath"] = before_path;
  j["confidence"] = t.confidence;
  j["method"] = "landmarks";
  j["offset"] = ordered_json{{"x", t.tx}, {"y", t.ty}};
  j["scale"] = t.scale;
  j["rotation"] = t.rotation;
  // Repeats the offset, scale and rotation under other key names, so a change to one set of values
  // has to be made in both.
  j["transform"] = ordered_json{
      {"translateX", t.tx}, {"translateY", t.ty}, {"scale", t.scale}, {"rotation", t.rotation}};
  j["success"] = true;
  return j;
}

using cmd::Ctx;

Result<ordered_json> cmd_align_images(Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto before = c.req<std::string>("beforeId");
  auto after = c.req<std::string>("afterId");
  auto method = c.req<std::string>("method");
  return comparison_align_images(*state, before, after, method);
}

Result<ordered_json> cmd_align_landmarks(Ctx& c) {
  auto before = c.req<std::string>("beforePath");
  auto after = c.req<std::string>("afterPath");
  auto lb = c.req<LandmarkSet>("landmarksBefore");
  auto la = c.req<LandmarkSet>("landmarksAfter");
  return comparison_align_with_landmarks(before, after, lb, la);
}

}  // namespace

// Accepts either an array [x, y] of exactly two numbers or an object with both x and y. An array
// that is too short and one that is too long get different messages.
Result<LandmarkPoint> LandmarkPoint::from_json(const json& j) {
  if (j.is_array()) {
    if (j.size() != 2)
      return fail(j.size() < 2 ? "invalid length " + std::to_string(j.size()) +
                                     ", expected struct LandmarkPoint with 2 elements"
                               : "invalid length " + std::to_string(j.size()) +
                                     ", expected fewer elements in array");
    ZV_TRY(double x, read_value<double>(j[0]));
    ZV_TRY(double y, read_value<double>(j[1]));
    return LandmarkPoint{x, y};
  }
  if (!j.is_object()) return fail(invalid_type(j, "struct LandmarkPoint"));
  LandmarkPoint p;
  FieldReader r(j, "struct LandmarkPoint");
  r.req("x", p.x).req("y", p.y);
  return r.finish(p);
}

// Accepts an array of exactly four entries or an object with named points. In the object form a
// missing key leaves its point empty: an object with only incisorLeft gives one point and three
// gaps. Completeness is checked later, by comparison_align_with_landmarks.
Result<LandmarkSet> LandmarkSet::from_json(const json& j) {
  // Position in this list is the index into points, and the array form uses the same order.
  static const char* keys[] = {"incisorLeft", "incisorRight", "canineLeft", "canineRight"};
  LandmarkSet s;
  if (j.is_array()) {
    if (j.size() != 4)
      return fail(j.size() < 4 ? "invalid length " + std::to_string(j.size()) +
                                     ", expected struct LandmarkSet with 4 elements"
                               : "invalid length " + std::to_string(j.size()) +
                                     ", expected fewer elements in array");
    for (std::size_t i = 0; i < 4; ++i) {
      ZV_TRY(auto p, read_value<std::optional<LandmarkPoint>>(j[i]));
      s.points[i] = p;
    }
    return s;
  }
  if (!j.is_object()) return fail(invalid_type(j, "struct LandmarkSet"));
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end()) continue;
    ZV_TRY(auto p, read_value<std::optional<LandmarkPoint>>(*it));
    s.points[i] = p;
  }
  return s;
}

// Estimates the move, turn and scaling that bring the points a onto b. If b is a with all
// coordinates doubled, the six length ratios are 2, so scale is 2, the rotation 0 and the
// confidence 1.
LandmarkTransform landmark_transform(const std::array<Point2, 4>& b,
                                     const std::array<Point2, 4>& a) {
  LandmarkTransform t;
  for (std::size_t i = 0; i < 4; ++i) {
    // Four quarter shares add up to the centroid of b minus the centroid of a. If each b lies 10
    // pixels to the right of its a, tx is 10. Scale and rotation play no part in this offset.
    t.tx += b[i].x * 0.25 - a[i].x * 0.25;
    t.ty += b[i].y * 0.25 - a[i].y * 0.25;
  }
  // The six unordered pairs of four points. The division by 6 further down relies on this count.
  static const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  std::vector<double> ratios;
  double angles = 0;
  for (const auto& pr : pairs) {
    const Point2 da{a[pr[1]].x - a[pr[0]].x, a[pr[1]].y - a[pr[0]].y};
    const Point2 db{b[pr[1]].x - b[pr[0]].x, b[pr[1]].y - b[pr[0]].y};
    const double la = std::hypot(da.x, da.y), lb = std::hypot(db.x, db.y);
    // The ratio is before over after because the scale is applied to the after image: 200 px
    // against 100 px gives 2. Pairs that nearly coincide in the after photo are left out, since
    // dividing by almost zero would swamp the mean.
    if (la > 0.001) ratios.push_back(lb / la);
    // Brought into (−π, π]: a pair seen near ±180° in the two photos would otherwise count as
    // a turn of almost a full circle.
    angles += wrap_angle(std::atan2(db.y, db.x) - std::atan2(da.y, da.x));
  }
  // The mean angle is turned from radians into degrees: an average of 0.1 becomes about 5.73.
  t.rotation = angles / 6.0 * 57.29577951308232;
  // With no usable pair, scale and confidence keep the initial values of LandmarkTransform, and
  // the divisions by the number of ratios are not reached.
  if (!ratios.empty()) {
    double mean = 0;
    for (double r : ratios) mean += r;
    mean /= double(ratios.size());
    double var = 0;
    for (double r : ratios) var += (r - mean) * (r - mean);
    var /= double(ratios.size());
    t.scale = mean;
    // Agreement between the ratios sets the confidence. Three ratios of 0.9 and three of 1.1 have
    // mean 1 and variance 0.01, which gives 1 / 1.1, about 0.91; a variance of 0.1 gives 0.5.
    t.confidence = std::clamp(1.0 / (10.0 * var + 1.0), 0.0, 1.0);
  }
  return t;
}

// The strings are the names under which the commands are registered. The handlers sit in the
// unnamed namespace, so this function is what makes them reachable from elsewhere.
void register_alignment_commands(cmd::Registry& r) {
  r.add("comparison_align_images", cmd::Mode::Sync, cmd_align_images);
  r.add("comparison_align_with_landmarks", cmd::Mode::Sync, cmd_align_landmarks);
}

}  // namespace zv::reports
