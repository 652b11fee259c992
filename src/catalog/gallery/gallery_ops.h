// The operations behind the gallery's commands. Each locks CatalogState for its whole run and
// fails with kPoisonedLock, kCatalogNotOpen or its French message; none opens a transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/gallery/gallery.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {

// {"photos", "totalCount", "hasMore"}; fills and stores missing original dimensions of the
// page's photos from their files' headers.
Result<ordered_json> gallery_search(const host::App& app, CatalogState& state,
                                    const GallerySearchParams& params);
Result<ordered_json> gallery_get_filter_stats(CatalogState& state,
                                              const std::optional<std::string>& patient_id,
                                              bool exclude_demo);

Result<ordered_json> gallery_preset_list(CatalogState& state);
Result<std::string> gallery_preset_save(CatalogState& state, const std::string& name,
                                        const std::optional<std::string>& description,
                                        const GallerySearchParams& params);
Status gallery_preset_delete(CatalogState& state, const std::string& preset_id);
Status gallery_preset_use(CatalogState& state, const std::string& preset_id);

Result<ordered_json> custom_label_list(CatalogState& state);
Result<ordered_json> custom_label_create(CatalogState& state, const std::string& text);
Status custom_label_update(CatalogState& state, const std::string& id, const std::string& text);
Status custom_label_delete(CatalogState& state, const std::string& id);
Result<ordered_json> custom_label_check_usage(CatalogState& state, const std::string& id);
Status custom_labels_reset_predefined(CatalogState& state);

// The new label's counter rises by the photo rows that changed; a repeated id counts once.
Status photo_set_label(CatalogState& state, const std::string& photo_id,
                       const std::optional<std::string>& label_id);
Status photo_batch_set_label(CatalogState& state, const std::vector<std::string>& photo_ids,
                             const std::optional<std::string>& label_id);
// Null for no label, an unknown photo or any database error.
Result<ordered_json> photo_get_label(CatalogState& state, const std::string& photo_id);

Result<ordered_json> get_reference_labels(CatalogState& state);
Result<ordered_json> get_user_references(const host::App& app, CatalogState& state,
                                         const std::optional<std::string>& search_patient);
Status photo_set_is_reference(CatalogState& state, const std::string& photo_id, bool is_reference);
Status photos_batch_set_is_reference(CatalogState& state, const std::vector<std::string>& ids,
                                     bool is_reference);

Result<ordered_json> hashtag_list(CatalogState& state);
Result<ordered_json> hashtag_create(CatalogState& state, const std::string& label);
Result<ordered_json> hashtag_rename(CatalogState& state, const std::string& hashtag_id,
                                    const std::string& label);
Status hashtag_delete(CatalogState& state, const std::string& hashtag_id);
Status hashtag_attach(CatalogState& state, const std::string& photo_id,
                      const std::string& hashtag_id);
Status hashtag_detach(CatalogState& state, const std::string& photo_id,
                      const std::string& hashtag_id);

Result<ordered_json> tag_list_by_category(CatalogState& state, const std::string& category);
// Refuses a source other than manual, ai or import and a confidence outside 0 to 100; a
// (photo, tag) pair that is already linked answers the existing link's id.
Result<std::string> photo_add_tag(CatalogState& state, const std::string& photo_id,
                                  const std::string& tag_id,
                                  const std::optional<std::string>& source,
                                  const std::optional<std::int32_t>& confidence);
Status photo_remove_tag(CatalogState& state, const std::string& photo_id,
                        const std::string& tag_id);
Result<ordered_json> photo_get_tags(CatalogState& state, const std::string& photo_id);
Result<ordered_json> gallery_photo_get_tags(CatalogState& state, const std::string& photo_id);

}  // namespace zv::catalog
