// The reference rows of the labels and tags that every catalogue carries: the predefined
// custom labels (refreshed at every opening and creation) and the built-in tag catalogue
// (laid down once, at creation).
#pragma once

#include <string_view>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

struct PredefinedLabel {
  std::string_view id;
  std::string_view text;
  std::string_view picture;  // file name under reference_images/proxy/ of the resources
  std::string_view group;
};
// The twelve delivered labels, in the order the seed walks them.
const std::vector<PredefinedLabel>& predefined_labels();

// Inserts the predefined labels that are missing (unless another row already has the text)
// and brings the reference picture, group and predefined flag of existing ones up to date,
// writing only what differs. Text, usage count and deletion of existing rows are kept. Fails
// with the first database error; rows written before it stay. No transaction.
Status seed_predefined_custom_labels(sql::Db& db);

struct SystemTag {
  std::string_view category;
  std::string_view code;
  std::string_view label_fr;
  std::string_view label_en;
  std::string_view parent_code;  // empty for none
  int display_order;
  bool ai_detectable;
};
// The 47 built-in tags, in insertion order.
const std::vector<SystemTag>& system_tags();

// When the catalogue has no system tag, inserts the 47 built-in tags (roots first, then the
// children pointing at their root's id). A catalogue with at least one system tag is left as
// it is. Fails with the first database error; rows inserted before it stay.
Status seed_tag_catalogue(sql::Db& db);

}  // namespace zv::catalog
