// What the page sends for the PDF reports and the presentations, read from an object (keys
// matched exactly, unknown keys ignored, optional texts absent or null) or from an array holding
// every field in declaration order ("invalid length 9, expected struct PresentationConfig with
// 10 elements"; "invalid length 11, expected fewer elements in array").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::reports {

struct PdfExportParams {
  std::string title;
  std::string patient_name;
  std::string date;
  std::optional<std::string> practitioner_name;
  std::string output_path;
  static Result<PdfExportParams> from_json(const json& j);
};

struct PdfGridPhoto {
  std::string path;
  std::string date;
  std::optional<std::string> label;
  static Result<PdfGridPhoto> from_json(const json& j);
};

struct PdfSessionSummary {
  std::string date;
  std::int32_t photo_count = 0;
  std::optional<std::string> notes;
  static Result<PdfSessionSummary> from_json(const json& j);
};

struct PresentationPhoto {
  std::string path;
  std::optional<std::string> label;
  std::optional<std::string> date;
  std::optional<std::string> position;
  static Result<PresentationPhoto> from_json(const json& j);
};

struct PresentationConfig {
  std::optional<std::string> title;
  std::string patient_name;
  std::optional<std::string> practitioner_name;
  std::optional<std::string> cabinet_name;
  std::optional<std::string> cabinet_logo_path;
  std::optional<std::string> description;
  std::optional<std::string> notes;
  bool show_dates = false;
  bool show_watermark = false;
  bool anonymize = false;
  static Result<PresentationConfig> from_json(const json& j);
};

struct GeneratePresentationInput {
  std::string presentation_type;
  std::vector<PresentationPhoto> photos;
  PresentationConfig config;
  std::string output_path;
  static Result<GeneratePresentationInput> from_json(const json& j);
};

}  // namespace zv::reports
