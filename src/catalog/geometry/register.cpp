// The command entries of the subsystem: each takes its states, reads its arguments in order and
// answers the body's value or message unchanged.
#include "zelvio/catalog/geometry/geometry_commands.h"
#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"

namespace zv::geometry {

using progressive_thumbnails::register_thumbnail_queue_commands;

using thumbnail_cache::register_thumbnail_cache_commands;

using geometry_model::CropParams;

namespace {

using cmd::Ctx;
using cmd::Mode;

// Turns a body's record into the command's JSON through T::to_json, so T must have that method. An
// error is moved out of r, which is taken by value, and passed on before r is dereferenced.
template <class T>
Result<ordered_json> record(Result<T> r) {
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

// The whole crop arrives as the one argument "params", nested under that key, while the other
// commands here read flat keys.
Result<json> cmd_photo_apply_crop(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<CropParams>("params");
  return cmd::answer(photo_apply_crop(*state, c.app(), params));
}

Result<ordered_json> cmd_photo_rotate_orientation(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto direction = c.req<std::string>("direction");
  // A request without "skipHistory" behaves as if it had sent false, so leaving history out has to
  // be asked for.
  auto skip = c.opt<bool>("skipHistory").value_or(false);
  return record(photo_rotate_orientation(*state, c.app(), photo_id, direction, skip));
}

Result<json> cmd_photo_clear_crop(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return cmd::answer(photo_clear_crop(*state, c.app(), photo_id));
}

Result<ordered_json> cmd_photo_remove_last_transform(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return record(photo_remove_last_transform(*state, c.app(), photo_id));
}

// Needs the catalogue alone: this is the one command here whose body is not given c.app(). Both
// sizes are read as unsigned 32-bit values, and photo id, width and height are all required.
Result<json> cmd_photo_sync_proxy_dims(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto width = c.req<std::uint32_t>("width");
  auto height = c.req<std::uint32_t>("height");
  return cmd::answer(photo_sync_proxy_dims(*state, photo_id, width, height));
}

// Both filters go on as optionals with no default filled in here, so the body still sees the
// difference between a missing "limit" and a limit of 0.
Result<json> cmd_catalog_list_oversize_proxies(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.opt<std::string>("sessionId");
  auto limit = c.opt<std::uint32_t>("limit");
  return cmd::answer(catalog_list_oversize_proxies(*state, c.app(), session_id, limit));
}

Result<ordered_json> cmd_photo_migrate_geometry(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return record(photo_migrate_geometry(*state, c.app(), photo_id));
}

// Takes the same optional "sessionId" and "limit" as the oversize listing, but is registered Async
// where that one is Sync.
Result<json> cmd_catalog_list_color_unmanaged_proxies(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.opt<std::string>("sessionId");
  auto limit = c.opt<std::uint32_t>("limit");
  return cmd::answer(catalog_list_color_unmanaged_proxies(*state, c.app(), session_id, limit));
}

Result<json> cmd_photo_color_migrate(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return cmd::answer(photo_color_migrate(*state, c.app(), photo_id));
}

Result<ordered_json> cmd_photo_check_and_repair_proxy(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  // The body already answers ordered_json, so its result is returned as it is, without record or
  // cmd::answer.
  return photo_check_and_repair_proxy(*state, c.app(), photo_id);
}

}  // namespace

// Binds each command name to its entry and mode. The strings are what callers use, so renaming a
// C++ function is harmless while changing a string breaks its callers.
void register_geometry_subsystem_commands(cmd::Registry& r) {
  r.add("photo_apply_crop", Mode::Sync, &cmd_photo_apply_crop);
  r.add("photo_rotate_orientation", Mode::Sync, &cmd_photo_rotate_orientation);
  r.add("photo_clear_crop", Mode::Sync, &cmd_photo_clear_crop);
  r.add("photo_remove_last_transform", Mode::Sync, &cmd_photo_remove_last_transform);
  r.add("photo_sync_proxy_dims", Mode::Sync, &cmd_photo_sync_proxy_dims);
  r.add("catalog_list_oversize_proxies", Mode::Sync, &cmd_catalog_list_oversize_proxies);
  r.add("photo_migrate_geometry", Mode::Async, &cmd_photo_migrate_geometry);
  r.add("photo_check_and_repair_proxy", Mode::Async, &cmd_photo_check_and_repair_proxy);
  r.add("catalog_list_color_unmanaged_proxies", Mode::Async,
        &cmd_catalog_list_color_unmanaged_proxies);
  r.add("photo_color_migrate", Mode::Async, &cmd_photo_color_migrate);
  // This entry is defined in session_thumbnails.cpp outside the unnamed namespace there, which is
  // what lets its address be taken here.
  r.add("generate_session_thumbnails_progressive", Mode::Async,
        &cmd_generate_session_thumbnails_progressive);
  // The cache and queue subsystems add their own commands to the same registry, so one call of
  // this function registers all three groups.
  register_thumbnail_cache_commands(r);
  register_thumbnail_queue_commands(r);
}

}  // namespace zv::geometry
