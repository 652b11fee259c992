/*
 * Finds the mouth in two photos by colour and redraws the second so that its mouth matches the
 * first in place and size. align_by_mouth drives it: it decodes both files, runs detect_mouth on
 * each, turns the two detections into one transform with mouth_transform, renders with
 * warp_aligned_image and writes the result. Detection marks candidate pixels in masks, and
 * largest_cluster picks the group that gives the box, the slope and the confidence. If either
 * detection fails, the second photo is only resized. Nothing is kept between calls.
 */
#include "zelvio/mouth_alignment/mouth_alignment.h"

#include <algorithm>
#include <cmath>

#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/resample.h"
#include "zelvio/local_masks/mask_commands.h"

namespace zv::mouth_alignment {
namespace {

constexpr const char* kTarget = "zelvio_lib::mouth_alignment";

// Both corners belong to the box, so x1 − x0 is the distance between the outermost pixels, and 0
// for a single point.
struct Box {
  std::int32_t x0, y0, x1, y1;
};

// pts must not be empty, as its first point starts the box. detect_mouth calls it only after
// checking the cluster's size.
Box box_of(const std::vector<Point>& pts) {
  Box b{pts[0].first, pts[0].second, pts[0].first, pts[0].second};
  for (auto [x, y] : pts) {
    b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
    b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
  }
  return b;
}

// The image written in the format its extension names.
Status write_image(const imaging::RgbaImage& img, const std::filesystem::path& path) {
  const auto ext = lower_extension(path.filename().string());
  std::vector<std::uint8_t> bytes;
  if (ext == "jpg" || ext == "jpeg") {
    // JPEG has no alpha, so it is dropped and the stored colour shows: canvas that
    // warp_aligned_image left transparent is 0, 0, 0 and turns black.
    std::vector<std::uint8_t> rgb(std::size_t(img.width) * img.height * 3);
    for (std::size_t i = 0; i < std::size_t(img.width) * img.height; ++i)
      for (std::size_t c = 0; c < 3; ++c) rgb[3 * i + c] = img.rgba[4 * i + c];
    ZV_TRY(bytes, imaging::encode_jpeg(rgb, img.width, img.height, 75));
  } else if (ext == "png") {
    ZV_TRY(bytes, local_masks::encode_png_rgba(img.rgba, img.width, img.height));
  } else {
    // Reached only once the image has been rendered; no output file is written in that case.
    return fail("format de sortie non pris en charge: " + path.filename().string());
  }
  return imaging::write_file_bytes(path, bytes);
}

}  // namespace

imaging::RgbaImage rgb_to_rgba(const imaging::RgbImage& image) {
  imaging::RgbaImage out{image.width, image.height,
                         std::vector<std::uint8_t>(std::size_t(image.width) * image.height * 4)};
  for (std::size_t i = 0, n = std::size_t(image.width) * image.height; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) out.rgba[4 * i + c] = image.rgb[3 * i + c];
    // Opaque, which sets the photo apart from the canvas around it, whose alpha stays 0 after the
    // warp.
    out.rgba[4 * i + 3] = 255;
  }
  return out;
}

std::vector<Point> largest_cluster(const std::vector<std::uint8_t>& mask,
                                   const std::vector<Point>& points, std::uint32_t width,
                                   std::uint32_t height) {
  // Signed 64-bit, so that a neighbour at −1 or −2 compares as outside the image instead of
  // wrapping round.
  const std::int64_t W = width, H = height;
  std::vector<std::uint8_t> visited(std::size_t(W * H), 0);
  std::vector<Point> best, group, stack;
  auto idx = [&](std::int32_t x, std::int32_t y) { return std::size_t(std::int64_t(y) * W + x); };
  // Start points are taken as set without a look at the mask; only the neighbours reached from
  // them are tested against it.
  for (const Point& start : points) {
    if (start.first < 0 || start.second < 0 || start.first >= W || start.second >= H) continue;
    if (visited[idx(start.first, start.second)]) continue;
    group.clear();
    stack.assign(1, start);
    while (!stack.empty()) {
      const Point p = stack.back();
      stack.pop_back();
      // Pixels are marked when popped, not when pushed, so one can be on the stack several times;
      // the repeats are dropped here.
      if (visited[idx(p.first, p.second)]) continue;
      visited[idx(p.first, p.second)] = 1;
      group.push_back(p);
      // Steps of 2 never change whether x or y is even, so a solid area splits into four
      // interleaved groups: a 100 × 100 block gives groups of 2500 points, and the first one
      // reached is kept.
      for (int dy : {-2, 0, 2})
        for (int dx : {-2, 0, 2}) {
          if (dx == 0 && dy == 0) continue;
          const std::int64_t nx = std::int64_t(p.first) + dx, ny = std::int64_t(p.second) + dy;
          if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
          const std::size_t i = std::size_t(ny * W + nx);
          if (!visited[i] && mask[i]) stack.emplace_back(std::int32_t(nx), std::int32_t(ny));
        }
    }
    // The strict comparison is what lets the earlier group win a tie.
    if (group.size() > best.size()) best = group;
  }
  return best;
}

// The fields of the result are filled only once the box has passed the size limits; on each
// earlier return found is false and the numbers are 0.
MouthDetection detect_mouth(const imaging::RgbImage& image) {
  const std::uint32_t W = image.width, H = image.height;
  MouthDetection out;
  std::vector<std::uint8_t> mouth_mask(std::size_t(W) * H, 0), teeth_mask(std::size_t(W) * H, 0);
  std::vector<Point> mouth_pts, teeth_pts;
  // Searches the middle three quarters on each axis: rows 100 to 699 of 800. The 64-bit product
  // keeps 7 × H from overflowing.
  for (std::uint32_t y = H / 8; y < 7 * std::uint64_t(H) / 8; ++y)
    for (std::uint32_t x = W / 8; x < 7 * std::uint64_t(W) / 8; ++x) {
      const std::size_t i = std::size_t(y) * W + x;
      const std::uint8_t* p = &image.rgb[3 * i];
      const float r = p[0], g = p[1], b = p[2];
      const float m = (r + g + b) / 3.0f;
      // Variance of the three channels around their mean, low for greyish colours. (200, 190, 180)
      // has m = 190 and v of about 67 and counts as teeth; (180, 110, 100) has m = 130, too dark
      // for teeth, and passes as lip.
      const float v = ((r - m) * (r - m) + (g - m) * (g - m) + (b - m) * (b - m)) / 3.0f;
      const bool teeth = m > 160 && m < 255 && v < 300 && g >= 0.88f * b && r >= 0.92f * g;
      const bool lip = r > 1.1f * g && p[0] >= 101 && p[0] <= 229 && r > 1.05f * b && m > 80;
      if (teeth) {
        // Teeth go into the mouth mask as well, so lips and the teeth between them can join into
        // one cluster.
        mouth_mask[i] = teeth_mask[i] = 1;
        mouth_pts.emplace_back(std::int32_t(x), std::int32_t(y));
        teeth_pts.emplace_back(std::int32_t(x), std::int32_t(y));
      } else if (lip && m < 200) {
        mouth_mask[i] = 1;
        mouth_pts.emplace_back(std::int32_t(x), std::int32_t(y));
      }
    }
  if (mouth_pts.empty()) {
    ZV_WARN(kTarget, "Aucun candidat trouvé pour la détection de bouche");
    return out;
  }
  ZV_INFO(kTarget, "Détection bouche: {} pixels candidats trouvés, {} dents", mouth_pts.size(),
          teeth_pts.size());
  const auto cluster = largest_cluster(mouth_mask, mouth_pts, W, H);
  if (cluster.empty()) {
    ZV_WARN(kTarget, "Aucun cluster trouvé");
    return out;
  }
  ZV_INFO(kTarget, "Plus grand cluster: {} pixels", cluster.size());
  const Box mb = box_of(cluster);
  const float mw = float(mb.x1 - mb.x0), mh = float(mb.y1 - mb.y0);
  ZV_INFO(kTarget, "Bouche détectée: bbox=({}, {})-({}, {}), taille={:.0f}x{:.0f}", mb.x0, mb.y0,
          mb.x1, mb.y1, mw, mh);
  const auto teeth = largest_cluster(teeth_mask, teeth_pts, W, H);
  float tw, th;
  // Too few teeth pixels to measure, so their size is estimated from the mouth: a 200 × 80 mouth
  // gives 120 × 40.
  if (teeth.size() < 101) {
    ZV_INFO(kTarget, "Pas assez de pixels dents, utilisation de la taille bouche");
    tw = 0.6f * mw, th = 0.5f * mh;
  } else {
    const Box tb = box_of(teeth);
    tw = float(tb.x1 - tb.x0), th = float(tb.y1 - tb.y0);
    ZV_INFO(kTarget, "Dents détectées: bbox=({}, {})-({}, {}), taille={:.0f}x{:.0f}", tb.x0, tb.y0,
            tb.x1, tb.y1, tw, th);
  }
  // In a 1000 × 800 photo the mouth must be 30 to 950 wide and 16 to 720 high; speckles and areas
  // filling the frame are turned down.
  const float min_w = 0.03f * float(W), max_w = 0.95f * float(W);
  const float min_h = 0.02f * float(H), max_h = 0.9f * float(H);
  if (mw < min_w || mw > max_w || mh < min_h || mh > max_h) {
    ZV_WARN(kTarget,
            "Détection filtrée: taille {:.0f}x{:.0f} hors limites ({:.0f}-{:.0f})x({:.0f}-{:.0f})",
            mw, mh, min_w, max_w, min_h, max_h);
    return out;
  }
  // The middle of the box, not the mean of the points, so an uneven spread of pixels within the
  // box doesn't move it.
  out.center_x = float(mb.x0 + mb.x1) * 0.5f;
  out.center_y = float(mb.y0 + mb.y1) * 0.5f;
  // Least-squares slope of the upper half; sums in doubles, which a large cluster needs.
  double n = 0, sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (auto [x, y] : cluster)
    if (float(y) < out.center_y) {
      n += 1, sx += x, sy += y, sxy += double(x) * y, sxx += double(x) * x;
    }
  out.angle = 0;
  // den is 0 when the points share one column and the slope is undefined; then, or with fewer than
  // 10 points, the angle stays 0. As y grows downwards, a positive angle means the line falls
  // towards the right.
  if (n >= 10) {
    const double den = n * sxx - sx * sx;
    if (std::fabs(den) >= 0.001) out.angle = float(std::atan((n * sxy - sx * sy) / den) * 57.29578);
  }
  std::uint32_t area = std::uint32_t(mw) * std::uint32_t(mh);
  if (area == 0) area = 1;
  // The cluster holds one pixel in four of a solid area, so doubling it brings the ratio to about
  // a half: 2500 points in a 98 × 98 box give 0.52.
  const float fill = std::min(2.0f * float(cluster.size()) / float(area), 1.0f);
  // 0 at a width of 2.5 times the height, and 1 from 5 times on. A 100 × 80 mouth has a ratio of
  // 1.25, hence 0.5, which leaves 0.25 of the 0.5 that shape can add.
  const float shape = std::min(std::fabs(mw / std::max(mh, 1.0f) - 2.5f) / 2.5f, 1.0f);
  out.confidence = std::clamp(0.5f * fill + 0.5f * (1.0f - shape), 0.0f, 1.0f);
  out.mouth_width = mw, out.mouth_height = mh, out.teeth_width = tw, out.teeth_height = th;
  out.found = true;
  return out;
}

// b is the before photo and a the after photo; ratios are before over after, so a scale above 1
// enlarges the after photo.
MouthAlignment mouth_transform(const MouthDetection& b, std::uint32_t bw, std::uint32_t bh,
                               const MouthDetection& a, std::uint32_t aw, std::uint32_t ah) {
  // Each axis chooses on its own, and teeth count only when both photos have more than 10 pixels
  // of them, so a teeth size is never divided by a mouth size.
  const bool teeth_x = b.teeth_width > 10 && a.teeth_width > 10;
  const bool teeth_y = b.teeth_height > 10 && a.teeth_height > 10;
  const float scale_x = teeth_x ? b.teeth_width / std::max(a.teeth_width, 1.0f)
                                : b.mouth_width / std::max(a.mouth_width, 1.0f);
  const float scale_y = teeth_y ? b.teeth_height / std::max(a.teeth_height, 1.0f)
                                : b.mouth_height / std::max(a.mouth_height, 1.0f);
  MouthAlignment m;
  AlignmentTransform& t = m.transform;
  // One scale for both axes keeps the proportions: 1.2 across and 0.8 down average to 1. The
  // limits also keep it away from 0, which warp_aligned_image divides by.
  t.scale = std::clamp((scale_x + scale_y) * 0.5f, 0.5f, 2.0f);
  t.rotation = b.angle - a.angle;
  // Both mouths are measured from their own image centre. With a mouth at 520 of 1000 before, at
  // 380 of 800 after, and scale 1.2, tx = 20 − 1.2 × (−20) = 44.
  t.tx = (b.center_x - float(bw) * 0.5f) - t.scale * (a.center_x - float(aw) * 0.5f);
  t.ty = (b.center_y - float(bh) * 0.5f) - t.scale * (a.center_y - float(ah) * 0.5f);
  ZV_INFO(kTarget,
          "Compute transform: before_mouth=({:.0f},{:.0f}) size={:.0f}x{:.0f}, teeth={:.0f}x{:.0f}",
          b.center_x, b.center_y, b.mouth_width, b.mouth_height, b.teeth_width, b.teeth_height);
  ZV_INFO(kTarget,
          "                  after_mouth=({:.0f},{:.0f}) size={:.0f}x{:.0f}, teeth={:.0f}x{:.0f}",
          a.center_x, a.center_y, a.mouth_width, a.mouth_height, a.teeth_width, a.teeth_height);
  ZV_INFO(kTarget,
          "Result: scale={:.3f} (scale_x={:.3f}, scale_y={:.3f}), translate=({:.1f},{:.1f}), "
          "rotation={:.2f}°",
          t.scale, scale_x, scale_y, t.tx, t.ty, t.rotation);
  // The geometric mean leans towards the weaker detection and is 0 as soon as one of them is: 0.81
  // and 0.49 give 0.63.
  m.confidence = std::sqrt(b.confidence * a.confidence);
  ZV_INFO(kTarget,
          "Transformation: scale={:.3f}, translate=({:.0f}, {:.0f}), rotation={:.2f}°, conf={:.2f}",
          t.scale, t.tx, t.ty, t.rotation, m.confidence);
  return m;
}

Result<MouthAlignment> align_by_mouth(const std::filesystem::path& before_path,
                                      const std::filesystem::path& after_path,
                                      const std::filesystem::path& output) {
  ZV_INFO(kTarget, "Alignement automatique: {} -> {}", before_path.string(), after_path.string());
  // Both photos are decoded before any work on the output, so an unreadable one ends the call with
  // nothing written.
  auto before = imaging::decode_general_rgb(before_path);
  if (!before) return fail("Erreur chargement image avant: " + before.error());
  auto after = imaging::decode_general_rgb(after_path);
  if (!after) return fail("Erreur chargement image après: " + after.error());
  ZV_INFO(kTarget, "Dimensions - Avant: {}x{}, Après: {}x{}", before->width, before->height,
          after->width, after->height);
  const MouthDetection mb = detect_mouth(*before), ma = detect_mouth(*after);
  if (mb.found && ma.found) {
    ZV_INFO(kTarget,
            "Bouche avant détectée: centre=({:.0f}, {:.0f}), taille={:.0f}x{:.0f}, conf={:.2f}",
            mb.center_x, mb.center_y, mb.mouth_width, mb.mouth_height, mb.confidence);
    ZV_INFO(kTarget,
            "Bouche après détectée: centre=({:.0f}, {:.0f}), taille={:.0f}x{:.0f}, conf={:.2f}",
            ma.center_x, ma.center_y, ma.mouth_width, ma.mouth_height, ma.confidence);
    const MouthAlignment m =
        mouth_transform(mb, before->width, before->height, ma, after->width, after->height);
    const auto aligned =
        warp_aligned_image(rgb_to_rgba(*after), m.transform, before->width, before->height);
    if (auto w = write_image(aligned, output); !w)
      return fail("Erreur sauvegarde image alignée: " + w.error());
    return m;
  }
  ZV_WARN(kTarget, "Détection de bouche échouée - avant: {}, après: {}", mb.found, ma.found);
  // Stretched to exactly the before photo's width and height, so the proportions change when the
  // two photos differ in shape.
  auto resized = imaging::resize_rgb8(after->rgb, after->width, after->height, before->width,
                                      before->height, imaging::ResizeFilter::Lanczos3);
  if (!resized) return fail("Erreur sauvegarde image: " + resized.error());
  const imaging::RgbImage fitted{before->width, before->height, std::move(resized).value()};
  if (auto w = write_image(rgb_to_rgba(fitted), output); !w)
    return fail("Erreur sauvegarde image: " + w.error());
  // The call still succeeds; confidence 0 with the identity marks that no alignment took place.
  return MouthAlignment{{0, 0, 1, 0}, 0};
}

// Goes backwards, from each output pixel to its place in the source, so an enlarged image has no
// holes. t.scale must not be 0.
imaging::RgbaImage warp_aligned_image(const imaging::RgbaImage& image, const AlignmentTransform& t,
                                      std::uint32_t out_w, std::uint32_t out_h) {
  const std::uint32_t Ws = image.width, Hs = image.height;
  imaging::RgbaImage out{out_w, out_h,
                         std::vector<std::uint8_t>(std::size_t(out_w) * out_h * 4, 0)};
  const float theta = t.rotation * 0.017453292f, c = std::cos(theta), s = std::sin(theta);
  ZV_INFO(kTarget, "warp_aligned_image: src={}x{}, dst={}x{}", Ws, Hs, out_w, out_h);
  ZV_INFO(kTarget, "  scale={:.3f}, translate=({:.1f}, {:.1f}), rotation={:.2f}°", t.scale, t.tx,
          t.ty, t.rotation);
  // A buffer shorter than its stated size would be read past its end below; the canvas is returned
  // fully transparent instead.
  if (image.rgba.size() < std::size_t(Ws) * Hs * 4) return out;
  const float limit_x = float(Ws) - 1.0f, limit_y = float(Hs) - 1.0f;
  for (std::uint32_t y = 0; y < out_h; ++y)
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const float dx = float(x) - float(out_w) * 0.5f - t.tx;
      const float dy = float(y) - float(out_h) * 0.5f - t.ty;
      // Undoes the transform: shift, then turn by the opposite angle, then scale. With both images
      // 100 wide, scale 2 and no shift or turn, x = 60 gives dx = 10 and sx = 10 / 2 + 50 = 55.
      const float sx = (c * dx + s * dy) / t.scale + float(Ws) * 0.5f;
      const float sy = (c * dy - s * dx) / t.scale + float(Hs) * 0.5f;
      // Staying below the last column and row guarantees the right and lower neighbours read next:
      // in a source 100 wide, 98.9 uses columns 98 and 99. A NaN coordinate fails the test too,
      // and skipped pixels stay transparent.
      if (!(sx >= 0.0f && sx < limit_x && sy >= 0.0f && sy < limit_y)) continue;
      const auto x0 = std::size_t(sx), y0 = std::size_t(sy);
      const float fx = sx - float(x0), fy = sy - float(y0);
      const std::uint8_t* p00 = &image.rgba[(y0 * Ws + x0) * 4];
      const std::uint8_t* p10 = p00 + 4;
      const std::uint8_t* p01 = p00 + std::size_t(Ws) * 4;
      const std::uint8_t* p11 = p01 + 4;
      std::uint8_t* o = &out.rgba[(std::size_t(y) * out_w + x) * 4];
      for (int ch = 0; ch < 4; ++ch) {
        const float v = (1 - fy) * ((1 - fx) * p00[ch] + fx * p10[ch]) +
                        fy * ((1 - fx) * p01[ch] + fx * p11[ch]);
        // The cast cuts the fraction off, so 127.9 is stored as 127. Alpha is blended like the
        // colours.
        o[ch] = std::uint8_t(std::clamp(v, 0.0f, 255.0f));
      }
    }
  return out;
}

}  // namespace zv::mouth_alignment
