// The command entries of the gallery: each reads its state and arguments in order and answers
// the operation's value, or its message.
#include "gallery_ops.h"

namespace zv::catalog {
namespace {

using cmd::Ctx;
using Out = Result<ordered_json>;
using Text = std::string;
using OptText = std::optional<std::string>;
using Ids = std::vector<std::string>;

// The operation already yields a value or an error, so its result goes back unchanged. The
// application handle goes along with the catalogue state.
Out cmd_gallery_search(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<GallerySearchParams>("params");
  return gallery_search(c.app(), *state, params);
}
// Without patientId the figures cover all patients. Without excludeDemo the flag falls to false,
// so demo patients are counted.
Out cmd_gallery_get_filter_stats(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.opt<Text>("patientId");
  auto exclude_demo = c.opt<bool>("excludeDemo");
  return gallery_get_filter_stats(*state, patient_id, exclude_demo.value_or(false));
}
// The temporary handle returned by state() lives until the end of the full expression, so the
// reference stays valid for the whole call.
Out cmd_gallery_preset_list(Ctx& c) { return gallery_preset_list(*c.state<CatalogState>("state")); }
// The operation reports only success or failure, and cmd::answer turns that into the Result<json>
// a command returns.
Result<json> cmd_gallery_preset_save(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // Arguments are read into locals, not inside the call, because C++ leaves the evaluation order
  // of function arguments unspecified; separate statements keep the reads in the written order.
  auto name = c.req<Text>("name");
  auto description = c.opt<Text>("description");
  // The same type as the search command takes, so a preset is saved from the very parameters a
  // search runs with.
  auto params = c.req<GallerySearchParams>("params");
  return cmd::answer(gallery_preset_save(*state, name, description, params));
}
Result<json> cmd_gallery_preset_delete(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return cmd::answer(gallery_preset_delete(*state, c.req<Text>("presetId")));
}
Result<json> cmd_gallery_preset_use(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return cmd::answer(gallery_preset_use(*state, c.req<Text>("presetId")));
}

Out cmd_custom_label_list(Ctx& c) { return custom_label_list(*c.state<CatalogState>("state")); }
// Answers the new label's id, text and a usage count of 0, so the caller needs no second request
// to show it.
Out cmd_custom_label_create(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return custom_label_create(*state, c.req<Text>("labelText"));
}
// Both arguments are strings, so swapping them would still compile; the operation expects the id
// first and then the text.
Result<json> cmd_custom_label_update(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<Text>("id");
  auto text = c.req<Text>("labelText");
  return cmd::answer(custom_label_update(*state, id, text));
}
// The label is only marked as deleted, and an id that matches no row still answers success.
Result<json> cmd_custom_label_delete(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return cmd::answer(custom_label_delete(*state, c.req<Text>("id")));
}
// Answers isUsed and photoCount from the photos themselves, which lets a caller warn before a
// label is deleted.
Out cmd_custom_label_check_usage(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return custom_label_check_usage(*state, c.req<Text>("id"));
}
Result<json> cmd_custom_labels_reset_predefined(Ctx& c) {
  return cmd::answer(custom_labels_reset_predefined(*c.state<CatalogState>("state")));
}

// A missing labelId is passed on as an empty optional, which takes the photo's label away instead
// of being refused.
Result<json> cmd_photo_set_label(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<Text>("photoId");
  auto label_id = c.opt<Text>("labelId");
  return cmd::answer(photo_set_label(*state, photo_id, label_id));
}
// One label, or none, goes to every listed photo. An empty list changes nothing and succeeds, and
// a repeated id counts once.
Result<json> cmd_photo_batch_set_label(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_ids = c.req<Ids>("photoIds");
  auto label_id = c.opt<Text>("labelId");
  return cmd::answer(photo_batch_set_label(*state, photo_ids, label_id));
}
// Answers JSON null for a photo that carries no label.
Out cmd_photo_get_label(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return photo_get_label(*state, c.req<Text>("photoId"));
}

Out cmd_get_reference_labels(Ctx& c) {
  return get_reference_labels(*c.state<CatalogState>("state"));
}
// The search text is optional and is handed on as such, so the operation can tell a missing text
// from an empty one.
Out cmd_get_user_references(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto search = c.opt<Text>("searchPatient");
  return get_user_references(c.app(), *state, search);
}
// The flag is required and carries the wanted state: the command sets it and does not toggle, so
// sending it twice asks for the same result.
Result<json> cmd_photo_set_is_reference(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<Text>("photoId");
  auto flag = c.req<bool>("isReference");
  return cmd::answer(photo_set_is_reference(*state, photo_id, flag));
}
Result<json> cmd_photos_batch_set_is_reference(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_ids = c.req<Ids>("photoIds");
  auto flag = c.req<bool>("isReference");
  return cmd::answer(photos_batch_set_is_reference(*state, photo_ids, flag));
}

Out cmd_hashtag_list(Ctx& c) { return hashtag_list(*c.state<CatalogState>("state")); }
Out cmd_hashtag_create(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return hashtag_create(*state, c.req<Text>("label"));
}
// Unlike the label update, renaming a hashtag yields a value of its own, so it is returned without
// cmd::answer.
Out cmd_hashtag_rename(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<Text>("hashtagId");
  auto label = c.req<Text>("label");
  return hashtag_rename(*state, id, label);
}
Result<json> cmd_hashtag_delete(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return cmd::answer(hashtag_delete(*state, c.req<Text>("hashtagId")));
}
// Photo id first, hashtag id second, here and in the detach command: both are strings, so the
// compiler would not notice an exchange.
Result<json> cmd_hashtag_attach(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<Text>("photoId");
  auto hashtag_id = c.req<Text>("hashtagId");
  return cmd::answer(hashtag_attach(*state, photo_id, hashtag_id));
}
Result<json> cmd_hashtag_detach(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<Text>("photoId");
  auto hashtag_id = c.req<Text>("hashtagId");
  return cmd::answer(hashtag_detach(*state, photo_id, hashtag_id));
}

Out cmd_tag_list_by_category(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return tag_list_by_category(*state, c.req<Text>("category"));
}
// Only the photo and the tag are required. Source and confidence stay optional all the way into
// the operation, so no default is chosen here.
Result<json> cmd_photo_add_tag(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<Text>("photoId");
  auto tag_id = c.req<Text>("tagId");
  auto source = c.opt<Text>("source");
  auto confidence = c.opt<std::int32_t>("confidence");
  return cmd::answer(photo_add_tag(*state, photo_id, tag_id, source, confidence));
}
Result<json> cmd_photo_remove_tag(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<Text>("photoId");
  auto tag_id = c.req<Text>("tagId");
  return cmd::answer(photo_remove_tag(*state, photo_id, tag_id));
}
Out cmd_photo_get_tags(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return photo_get_tags(*state, c.req<Text>("photoId"));
}
// Takes the same argument as the command above but calls a different operation, so the two names
// are not interchangeable.
Out cmd_gallery_photo_get_tags(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return gallery_photo_get_tags(*state, c.req<Text>("photoId"));
}

}  // namespace

// Binds each command name to its handler. The handlers have internal linkage, so this table is
// their only way out: a new one must be added here to be reachable. The names, like the argument
// keys read above, are strings the compiler cannot check against callers. Handlers returning
// ordered_json and those returning json are both accepted.
void register_gallery_commands(cmd::Registry& r) {
  using cmd::Mode;
  r.add("gallery_search", Mode::Sync, &cmd_gallery_search);
  r.add("gallery_get_filter_stats", Mode::Sync, &cmd_gallery_get_filter_stats);
  r.add("gallery_preset_list", Mode::Sync, &cmd_gallery_preset_list);
  r.add("gallery_preset_save", Mode::Sync, &cmd_gallery_preset_save);
  r.add("gallery_preset_delete", Mode::Sync, &cmd_gallery_preset_delete);
  r.add("gallery_preset_use", Mode::Sync, &cmd_gallery_preset_use);
  r.add("custom_label_list", Mode::Sync, &cmd_custom_label_list);
  r.add("custom_label_create", Mode::Sync, &cmd_custom_label_create);
  r.add("custom_label_update", Mode::Sync, &cmd_custom_label_update);
  r.add("custom_label_delete", Mode::Sync, &cmd_custom_label_delete);
  r.add("custom_label_check_usage", Mode::Sync, &cmd_custom_label_check_usage);
  r.add("custom_labels_reset_predefined", Mode::Sync, &cmd_custom_labels_reset_predefined);
  r.add("photo_set_label", Mode::Sync, &cmd_photo_set_label);
  r.add("photo_batch_set_label", Mode::Sync, &cmd_photo_batch_set_label);
  r.add("photo_get_label", Mode::Sync, &cmd_photo_get_label);
  r.add("get_reference_labels", Mode::Sync, &cmd_get_reference_labels);
  r.add("get_user_references", Mode::Sync, &cmd_get_user_references);
  r.add("photo_set_is_reference", Mode::Sync, &cmd_photo_set_is_reference);
  r.add("photos_batch_set_is_reference", Mode::Sync, &cmd_photos_batch_set_is_reference);
  r.add("hashtag_list", Mode::Sync, &cmd_hashtag_list);
  r.add("hashtag_create", Mode::Sync, &cmd_hashtag_create);
  r.add("hashtag_rename", Mode::Sync, &cmd_hashtag_rename);
  r.add("hashtag_delete", Mode::Sync, &cmd_hashtag_delete);
  r.add("hashtag_attach", Mode::Sync, &cmd_hashtag_attach);
  r.add("hashtag_detach", Mode::Sync, &cmd_hashtag_detach);
  r.add("tag_list_by_category", Mode::Sync, &cmd_tag_list_by_category);
  r.add("photo_add_tag", Mode::Sync, &cmd_photo_add_tag);
  r.add("photo_remove_tag", Mode::Sync, &cmd_photo_remove_tag);
  r.add("photo_get_tags", Mode::Sync, &cmd_photo_get_tags);
  r.add("gallery_photo_get_tags", Mode::Sync, &cmd_gallery_photo_get_tags);
}

}  // namespace zv::catalog
