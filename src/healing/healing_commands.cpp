/*
 * Runs the heal-source search as a command: it decodes the photo, applies the spots already placed
 * on it, then searches the resulting pixels for the new spot's source.
 */
#include "zelvio/healing/healing.h"

namespace zv::healing {
namespace {

Result<ordered_json> healing_find_source_cmd(cmd::Ctx& c) {
  const auto proxy_path = c.req<std::string>("proxyPath");
  const auto spots = c.req<std::vector<HealSpot>>("spots");
  const auto x = c.req<float>("x");
  const auto y = c.req<float>("y");
  const auto r = c.req<float>("r");
  ZV_TRY(auto img, load_source_image(proxy_path));
  // The search sees the photo as already repaired.
  apply_heal_spots(img.rgba, img.width, img.height, spots);
  // The repaired pixels live only in this call; just the chosen spot is returned.
  return find_heal_source(img.rgba, img.width, img.height, x, y, r).to_json();
}

}  // namespace

void register_commands(cmd::Registry& r) {
  r.add("healing_find_source", cmd::Mode::Async, &healing_find_source_cmd);
}

}  // namespace zv::healing
