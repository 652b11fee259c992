/*
 * Reads and writes masks, their brush strokes and colour pick, and heal spots through field
 * tables. The mask kind is an enum, which the generic write_value does not cover, so its row in
 * the mask table names a hand-written pair, read_kind and write_kind, built on the name table.
 */
#include "zelvio/gpu/model/local_mask.h"

#include "zelvio/gpu/model/record_json.h"

namespace zv::gpu {
namespace {

constexpr std::pair<MaskKind, const char*> kKindNames[] = {
    {MaskKind::brush, "brush"},
    {MaskKind::color, "color"},
};

Status read_kind(LocalMask& m, const json& v) {
  ZV_TRY(m.kind, read_mask_kind(v));
  return {};
}
void write_kind(const LocalMask& m, std::string& out) { write_text(out, mask_kind_name(m.kind)); }

constexpr FieldSpec<BrushStroke> kStrokeFields[] = {
    field<&BrushStroke::erase>("erase"),         field<&BrushStroke::r>("r"),
    field<&BrushStroke::hardness>("hardness"),   field<&BrushStroke::pts>("pts"),
    field<&BrushStroke::tolerance>("tolerance"),
};

constexpr FieldSpec<ColorPick> kPickFields[] = {
    field<&ColorPick::x>("x"),
    field<&ColorPick::y>("y"),
    field<&ColorPick::l>("l"),
    field<&ColorPick::a>("a"),
    field<&ColorPick::b>("b"),
    field<&ColorPick::tolerance>("tolerance"),
    field<&ColorPick::feather>("feather"),
};

// The kind row is optional like the others, as `required` defaults to false; a mask without it
// keeps LocalMask's default kind.
constexpr FieldSpec<LocalMask> kMaskFields[] = {
    field<&LocalMask::id>("id"),           field<&LocalMask::name>("name"),
    {"kind", &read_kind, &write_kind},     field<&LocalMask::visible>("visible"),
    field<&LocalMask::invert>("invert"),   field<&LocalMask::strokes>("strokes"),
    field<&LocalMask::color>("color"),     field<&LocalMask::adjustments>("adjustments"),
    field<&LocalMask::opacity>("opacity"),
};

// A spot needs its five numbers: unlike a mask, {} fails here, with a missing `x`.
constexpr FieldSpec<HealSpot> kSpotFields[] = {
    field<&HealSpot::x>("x", true),   field<&HealSpot::y>("y", true),
    field<&HealSpot::r>("r", true),   field<&HealSpot::sx>("sx", true),
    field<&HealSpot::sy>("sy", true),
};

Result<MaskKind> kind_named(std::string_view name) {
  for (const auto& [kind, n] : kKindNames)
    if (name == n) return kind;
  // This list feeds the error text and is separate from kKindNames, so a new kind has to be added
  // to both.
  return fail(unknown_variant(name, {"brush", "color"}));
}

}  // namespace

// Takes "brush" or the tagged form {"brush": null}; {"brush": 1} and {} fail.
Result<MaskKind> read_mask_kind(const json& j) {
  if (j.is_string()) return kind_named(j.get_ref<const std::string&>());
  if (!j.is_object()) return fail(invalid_type(j, "string or map"));
  // This check also guards the begin() calls below, which must not be dereferenced on an empty
  // object.
  if (j.size() != 1) return fail("invalid value: map, expected map with a single key");
  ZV_TRY(MaskKind kind, kind_named(j.begin().key()));
  // The variants carry no data: the key's value must be null.
  if (!j.begin().value().is_null()) return fail(invalid_type(j.begin().value(), "unit"));
  return kind;
}

const char* mask_kind_name(MaskKind k) {
  for (const auto& [kind, n] : kKindNames)
    if (kind == k) return n;
  // A kind missing from the table is written as "brush" and would read back as a brush mask.
  return "brush";
}

Result<BrushStroke> BrushStroke::from_json(const json& j) {
  return read_record(j, "struct BrushStroke", kStrokeFields);
}
void BrushStroke::write_json(std::string& out) const { write_record(out, *this, kStrokeFields); }

Result<ColorPick> ColorPick::from_json(const json& j) {
  return read_record(j, "struct ColorPick", kPickFields);
}
void ColorPick::write_json(std::string& out) const { write_record(out, *this, kPickFields); }

Result<LocalMask> LocalMask::from_json(const json& j) {
  return read_record(j, "struct LocalMask", kMaskFields);
}
void LocalMask::write_json(std::string& out) const { write_record(out, *this, kMaskFields); }
// Going through the text keeps the table's key order and the short float form: 0.1f becomes 0.1,
// not the longer decimal of the widened float.
ordered_json LocalMask::to_json() const { return record_to_json(*this); }

Result<HealSpot> HealSpot::from_json(const json& j) {
  return read_record(j, "struct HealSpot", kSpotFields);
}
void HealSpot::write_json(std::string& out) const { write_record(out, *this, kSpotFields); }
ordered_json HealSpot::to_json() const { return record_to_json(*this); }

}  // namespace zv::gpu
