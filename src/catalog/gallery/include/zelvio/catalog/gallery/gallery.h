// The gallery of all patients (search, filter statistics, saved searches), the custom labels
// and the labels of photos, reference labels and reference photos, hashtags and photo tags.
// Every command is synchronous and holds CatalogState for its whole body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

// The gallery's filter, sort and paging record. Every field is optional; the search applies
// the defaults, trimming and caps, the record holds the values exactly as read.
struct GallerySearchParams {
  std::optional<std::string> search_text;
  std::optional<std::vector<std::string>> patient_ids;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> captured_day;
  std::optional<std::vector<std::string>> tag_codes;
  std::optional<std::vector<std::string>> pick_status;
  std::optional<std::int32_t> min_rating;
  std::optional<std::int32_t> max_rating;
  std::optional<std::vector<std::int32_t>> ratings;
  std::optional<std::vector<std::string>> color_labels;
  std::optional<std::vector<std::string>> label_ids;
  std::optional<std::vector<std::string>> hashtag_ids;
  std::optional<std::vector<std::string>> specialty_ids;
  std::optional<std::vector<std::string>> class_ids;
  std::optional<std::vector<std::string>> photo_ids;
  std::optional<std::int32_t> limit;
  std::optional<std::int32_t> offset;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_order;
  std::optional<bool> exclude_demo;

  bool operator==(const GallerySearchParams&) const = default;

  // An object (exact keys, others skipped, null as absent) or an array of exactly 21 values in
  // field order. Integers must be plain JSON integers within 32 bits; the error is the reader's.
  static Result<GallerySearchParams> from_json(const json& j);
  // All 21 keys in field order, absent fields as null.
  ordered_json to_json() const;
};

// The label to store for a hashtag: trimmed, leading '#'s removed, trimmed again (Unicode
// White_Space). Refuses "Le hashtag ne peut pas être vide" or "Un hashtag ne peut pas contenir
// d'espace".
Result<std::string> normalize_hashtag_label(std::string_view label);

// Binds the thirty commands of the subsystem.
void register_gallery_commands(cmd::Registry& r);

}  // namespace zv::catalog
