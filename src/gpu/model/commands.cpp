/*
 * Exposes white balance and LUT loading as named commands. Each handler reads its arguments from
 * the context, calls a model function and returns the result as JSON.
 */
#include "zelvio/gpu/model/commands.h"

#include "zelvio/gpu/model/lut_files.h"
#include "zelvio/gpu/model/white_balance.h"

namespace zv::gpu {
namespace {

// `wb` is passed on as raw JSON without a check here, and an error from pick_neutral_wb becomes
// the command's error.
Result<ordered_json> wb_pick_neutral_cmd(cmd::Ctx& c) {
  const auto r = c.req<double>("r");
  const auto g = c.req<double>("g");
  const auto b = c.req<double>("b");
  const auto wb = c.opt<json>("wb");
  const auto temperature = c.opt<double>("temperature");
  const auto tint = c.opt<double>("tint");
  const auto shot_kelvin = c.opt<double>("shotKelvin");
  ZV_TRY(auto result, pick_neutral_wb(r, g, b, wb, temperature, tint, shot_kelvin));
  return result.to_json();
}

Result<ordered_json> wb_from_legacy_cmd(cmd::Ctx& c) {
  const auto temperature = c.req<double>("temperature");
  const auto tint = c.req<double>("tint");
  const auto shot_kelvin = c.opt<double>("shotKelvin");
  return wb_from_legacy(temperature, tint, shot_kelvin).to_json();
}

Result<ordered_json> load_and_parse_lut_cmd(cmd::Ctx& c) {
  const auto path = c.req<std::string>("path");
  // The cache outlives the call as shared state; the key and the type must both match those it was
  // stored under.
  const auto cache = c.state<LutCacheState>("lutCache");
  ZV_TRY(auto info, load_lut_into_cache(path, *cache));
  return info.to_json();
}

}  // namespace

// The quoted names are what callers send, so they can't follow a renamed handler.
void register_commands(cmd::Registry& r) {
  r.add("wb_pick_neutral", cmd::Mode::Sync, &wb_pick_neutral_cmd);
  r.add("wb_from_legacy", cmd::Mode::Sync, &wb_from_legacy_cmd);
  r.add("load_and_parse_lut", cmd::Mode::Sync, &load_and_parse_lut_cmd);
}

}  // namespace zv::gpu
