// Local masks and heal spots. Positions are fractions of the image width and height from the
// top-left corner; radii are fractions of the shorter image side. Plain values: nothing here
// checks a relation between fields or a range.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/gpu/model/local_adjustments.h"

namespace zv::gpu {

enum class MaskKind { brush, color };

// "brush" or "color"; also a one-key object {"color": null}.
Result<MaskKind> read_mask_kind(const json& j);
const char* mask_kind_name(MaskKind k);

struct BrushStroke {
  bool erase = false;
  float r = 0;
  float hardness = 0;
  std::vector<float> pts;  // x1, y1, x2, y2, ...; an unpaired last value is kept as read
  float tolerance = 0;

  static Result<BrushStroke> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const BrushStroke&) const = default;
};

// The picked colour in CIE L*a*b* (keys "l", "a", "b").
struct ColorPick {
  float x = 0;
  float y = 0;
  float l = 0;
  float a = 0;
  float b = 0;
  float tolerance = 0;
  float feather = 0;

  static Result<ColorPick> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const ColorPick&) const = default;
};

struct LocalMask {
  std::string id;
  std::string name;
  MaskKind kind = MaskKind::brush;
  bool visible = true;
  bool invert = false;
  std::vector<BrushStroke> strokes;
  std::optional<ColorPick> color;
  LocalAdjustments adjustments;
  float opacity = 100.0f;  // percent

  static Result<LocalMask> from_json(const json& j);
  void write_json(std::string& out) const;
  ordered_json to_json() const;
  bool operator==(const LocalMask&) const = default;
};

// Every field is required.
struct HealSpot {
  float x = 0;
  float y = 0;
  float r = 0;
  float sx = 0;
  float sy = 0;

  static Result<HealSpot> from_json(const json& j);
  void write_json(std::string& out) const;
  ordered_json to_json() const;
  bool operator==(const HealSpot&) const = default;
};

inline Result<LocalMask> read_local_mask(const json& j) { return LocalMask::from_json(j); }
inline void write_local_mask(const LocalMask& m, std::string& out) { m.write_json(out); }
inline Result<HealSpot> read_heal_spot(const json& j) { return HealSpot::from_json(j); }
inline void write_heal_spot(const HealSpot& s, std::string& out) { s.write_json(out); }

}  // namespace zv::gpu
