/*
 * Maps curve points, curve sets and levels to and from JSON through constexpr field tables. Curves
 * and levels are built from the smaller point and channel records, each with its own reader and
 * writer. Two different point types are served here, the global CurvePoint and the one from the
 * mask namespace.
 */
#include "zelvio/gpu/model/curves.h"

#include "zelvio/gpu/model/record_json.h"

namespace zv::gpu {
namespace {

using MaskPoint = mask::CurvePoint;
using Channel = FrontendLevelsChannel;

// Both coordinates pass an extra `true` that kMaskPointFields leaves out, so the two tables must
// stay separate although their keys are the same.
constexpr FieldSpec<CurvePoint> kPointFields[] = {
    field<&CurvePoint::x>("x", true),
    field<&CurvePoint::y>("y", true),
};
constexpr FieldSpec<MaskPoint> kMaskPointFields[] = {
    field<&MaskPoint::x>("x"),
    field<&MaskPoint::y>("y"),
};
// luma stands second, between rgb and the colour channels, so red is at index 2.
constexpr FieldSpec<FrontendCurves> kCurvesFields[] = {
    field<&FrontendCurves::rgb>("rgb"),   field<&FrontendCurves::luma>("luma"),
    field<&FrontendCurves::red>("red"),   field<&FrontendCurves::green>("green"),
    field<&FrontendCurves::blue>("blue"),
};
// Gamma sits between the black and white input points, and the enabled flag leads the row order.
constexpr FieldSpec<Channel> kChannelFields[] = {
    field<&Channel::enabled>("enabled"),    field<&Channel::in_black>("inBlack"),
    field<&Channel::in_gamma>("inGamma"),   field<&Channel::in_white>("inWhite"),
    field<&Channel::out_black>("outBlack"), field<&Channel::out_white>("outWhite"),
};
// Levels have no luma entry, so red is at index 1 here.
constexpr FieldSpec<FrontendLevels> kLevelsFields[] = {
    field<&FrontendLevels::rgb>("rgb"),
    field<&FrontendLevels::red>("red"),
    field<&FrontendLevels::green>("green"),
    field<&FrontendLevels::blue>("blue"),
};

}  // namespace

Result<CurvePoint> CurvePoint::from_json(const json& j) {
  return read_record(j, "struct CurvePoint", kPointFields);
}
void CurvePoint::write_json(std::string& out) const { write_record(out, *this, kPointFields); }

Result<MaskPoint> MaskPoint::from_json(const json& j) {
  // Errors for mask points carry the same type name as those for global points; the text alone
  // doesn't tell which reader failed.
  return read_record(j, "struct CurvePoint", kMaskPointFields);
}
void MaskPoint::write_json(std::string& out) const { write_record(out, *this, kMaskPointFields); }

Result<FrontendCurves> FrontendCurves::from_json(const json& j) {
  return read_record(j, "struct FrontendCurves", kCurvesFields);
}
void FrontendCurves::write_json(std::string& out) const { write_record(out, *this, kCurvesFields); }

Result<Channel> Channel::from_json(const json& j) {
  return read_record(j, "struct FrontendLevelsChannel", kChannelFields);
}
void Channel::write_json(std::string& out) const { write_record(out, *this, kChannelFields); }

Result<FrontendLevels> FrontendLevels::from_json(const json& j) {
  return read_record(j, "struct FrontendLevels", kLevelsFields);
}
void FrontendLevels::write_json(std::string& out) const { write_record(out, *this, kLevelsFields); }

}  // namespace zv::gpu
