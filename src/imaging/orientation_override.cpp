/*
 * Works out the EXIF orientation code a captured photo should get from its own code and the
 * capture settings. The capture method decides first whether the override applies; then the mode
 * keeps the code, replaces it or turns it. Turning splits a code into an angle and a mirror flag,
 * changes the angle alone and joins them again, so a mirrored code stays mirrored.
 */
#include <cstdio>

#include "zelvio/imaging/orientation.h"

namespace zv::imaging {

namespace {

struct Turn {
  int degrees;  // clockwise: 0, 90, 180 or 270
  bool mirrored;
};

// Codes outside 1 to 8 count as upright, and join then gives 1 for them when no turn is added.
Turn split(std::uint32_t code) {
  switch (code) {
    case 2:
      return {0, true};
    case 3:
      return {180, false};
    case 4:
      return {180, true};
    case 5:
      return {90, true};
    case 6:
      return {90, false};
    case 7:
      return {270, true};
    case 8:
      return {270, false};
    default:
      return {0, false};
  }
}

std::uint32_t join(Turn t) {
  switch (t.degrees) {
    case 90:
      return t.mirrored ? 5 : 6;
    case 180:
      return t.mirrored ? 4 : 3;
    case 270:
      return t.mirrored ? 7 : 8;
    default:
      return t.mirrored ? 2 : 1;
  }
}

}  // namespace

std::uint32_t rotate_exif_orientation(std::uint32_t code, std::string_view rotation) {
  // A rotation other than "right" or "180" is taken as a quarter turn to the left.
  const int add = rotation == "right" ? 90 : rotation == "180" ? 180 : -90;
  Turn t = split(code);
  // In C++ the remainder of a negative number is negative, so 360 is added before the second one:
  // code 1 turned left gives -90, then 270, which joins to 8.
  t.degrees = ((t.degrees + add) % 360 + 360) % 360;
  return join(t);
}

bool is_override_method(std::string_view method) {
  return method == "mobile" || method == "ccapi" || method == "nikon" || method == "ftp";
}

std::uint32_t apply_orientation_override(std::uint32_t orientation,
                                         const settings::CaptureSettings& settings,
                                         std::string_view method, std::optional<SourceSize> size) {
  // Narrower than is_override_method: "ftp" and "ccapi" also need their own setting switched on.
  const bool gate = method == "mobile" || method == "nikon" ||
                    (method == "ftp" && settings.apply_to_ftp) ||
                    (method == "ccapi" && settings.apply_to_ccapi);
  if (!gate) return orientation;

  using Mode = settings::OrientationOverride::Mode;
  const auto& o = settings.orientation_override;
  switch (o.mode) {
    case Mode::Auto:
      return orientation;
    case Mode::Force: {
      const std::uint32_t v = static_cast<std::uint32_t>(o.value);
      // Without the stored size the resulting shape cannot be checked, so the forced code is used
      // directly.
      if (!size) return v;
      // Codes 5 to 8 show the picture with its sides exchanged: 6000x4000 under code 6 appears as
      // 4000x6000.
      const bool quarter = v >= 5 && v <= 8;
      const std::uint32_t dw = quarter ? size->height : size->width;
      const std::uint32_t dh = quarter ? size->width : size->height;
      // A forced code also stands for a shape: 1 to 4 for landscape, where a square qualifies, the
      // others for portrait. When the stored pixels would give the opposite shape, a further
      // quarter turn is added: forcing 1 on 4000x6000 stays portrait, so the answer is 6, shown as
      // 6000x4000.
      const bool wants_landscape = v >= 1 && v <= 4;
      if (wants_landscape ? dw >= dh : dw < dh) return v;
      std::printf("[OrientationOverride] Force(%d) donnerait %s (%ux%u), rotation +90°\n", o.value,
                  wants_landscape ? "portrait" : "paysage", dw, dh);
      return rotate_exif_orientation(v, "right");
    }
    case Mode::RotateFromExif:
      switch (o.value) {
        case 90:
          return rotate_exif_orientation(orientation, "right");
        case 180:
          return rotate_exif_orientation(orientation, "180");
        case 270:
        case -90:
          return rotate_exif_orientation(orientation, "left");
        // Angles not listed leave the file's own code in place.
        default:
          return orientation;
      }
  }
  return orientation;
}

}  // namespace zv::imaging
