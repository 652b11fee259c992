/*
 * Exposes clearing and measuring the thumbnail cache as two synchronous commands, each handler
 * passing its context's app to the cache function and returning that function's result or error to
 * the command layer.
 */
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/cmd/command.h"

namespace zv::thumbnail_cache {

namespace {

Result<json> cmd_thumbnail_cache_clear(cmd::Ctx& c) {
  return cmd::answer(thumbnail_cache_clear(c.app()));
}

Result<ordered_json> cmd_thumbnail_cache_stats(cmd::Ctx& c) {
  ZV_TRY(auto s, thumbnail_cache_stats(c.app()));
  return s.to_json();
}

}  // namespace

void register_thumbnail_cache_commands(cmd::Registry& r) {
  r.add("thumbnail_cache_clear", cmd::Mode::Sync, &cmd_thumbnail_cache_clear);
  r.add("thumbnail_cache_stats", cmd::Mode::Sync, &cmd_thumbnail_cache_stats);
}

}  // namespace zv::thumbnail_cache
