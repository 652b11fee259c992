// The command entries: each reads its arguments in order, takes its shared states and answers
// its operation's value, or its message.
#include "zelvio/export/queue/commands.h"

#include "job_commands.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/export/queue/consolidate.h"
#include "zelvio/export/queue/history.h"
#include "zelvio/export/queue/queue.h"
#include "zelvio/export/queue/recipes.h"

namespace zv::export_queue {

using export_records::ExportRecipeInput;
namespace {

using catalog::CatalogState;
using cmd::Ctx;
using cmd::Mode;

using cmd::list_answer;
using cmd::record_answer;

// The state handle is a temporary that lives until the end of the full expression, so it outlasts
// the call that uses it.
Result<ordered_json> cmd_recipe_list(Ctx& c) {
  return list_answer(list_export_recipes(*c.state<CatalogState>("state")));
}
// The state is taken in a statement of its own. C++ does not fix the order in which the arguments
// of one call are evaluated, so reading both inside the call would leave the order open.
Result<ordered_json> cmd_recipe_get(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return record_answer(get_export_recipe(*state, c.req<std::string>("id")));
}
Result<ordered_json> cmd_recipe_create(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return record_answer(create_export_recipe(*state, c.req<ExportRecipeInput>("input")));
}
// Two arguments follow the state, so id is read into a local first; only the last one may be read
// inside the call. Keep this shape when adding an argument.
Result<ordered_json> cmd_recipe_update(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("id");
  return record_answer(update_export_recipe(*state, id, c.req<ExportRecipeInput>("input")));
}
// The plain json type sorts object keys, while the record commands use ordered_json, which keeps
// the order of insertion.
Result<json> cmd_recipe_delete(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return cmd::answer(delete_export_recipe(*state, c.req<std::string>("id")));
}
// Despite its name it does not invert the flag: the caller sends the wanted value in "enabled".
Result<json> cmd_recipe_toggle(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("id");
  return cmd::answer(set_export_recipe_enabled(*state, id, c.req<bool>("enabled")));
}

Result<ordered_json> cmd_history_list(Ctx& c) {
  return list_answer(list_export_history(*c.state<CatalogState>("state")));
}
// Fills the entry one statement at a time, which fixes the order of reading. Recipe name,
// destination detail and error message are optional, the other five required. The status is passed
// on as free text, with no comparison against known values here.
Result<json> cmd_history_add(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  ExportHistoryInput in;
  in.recipe_name = c.opt<std::string>("recipeName");
  in.destination_type = c.req<std::string>("destinationType");
  in.destination_detail = c.opt<std::string>("destinationDetail");
  in.photos_count = c.req<std::int32_t>("photosCount");
  in.total_size_bytes = c.req<std::int64_t>("totalSizeBytes");
  in.status = c.req<std::string>("status");
  in.error_message = c.opt<std::string>("errorMessage");
  in.duration_ms = c.req<std::int64_t>("durationMs");
  return cmd::answer(add_export_history_entry(*state, in));
}
Result<json> cmd_history_delete(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return cmd::answer(delete_export_history_entry(*state, c.req<std::string>("id")));
}
Result<json> cmd_history_clear(Ctx& c) {
  return cmd::answer(clear_export_history(*c.state<CatalogState>("state")));
}

// The queue commands work on ExportQueueState, registered under "queueState", and do not take the
// catalogue state.
Result<ordered_json> cmd_queue_list(Ctx& c) {
  return list_answer(export_queue_list_body(*c.state<ExportQueueState>("queueState")));
}
Result<ordered_json> cmd_queue_stats(Ctx& c) {
  return record_answer(export_queue_stats_body(*c.state<ExportQueueState>("queueState")));
}
// The id names an item of the queue, under the key "itemId" and not "id" as for recipes and
// history entries.
Result<json> cmd_queue_cancel(Ctx& c) {
  auto q = c.state<ExportQueueState>("queueState");
  return cmd::answer(export_queue_cancel_body(*q, c.req<std::string>("itemId")));
}
Result<json> cmd_queue_clear(Ctx& c) {
  return cmd::answer(export_queue_clear_body(*c.state<ExportQueueState>("queueState")));
}
// All settings, the dry run flag included, arrive as one object under "params".
Result<ordered_json> cmd_consolidate(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return record_answer(consolidate_export_dir(*state, c.req<ConsolidateExportParams>("params")));
}

// Answers a fixed table, so it needs neither arguments nor state. Rows are sent in table order.
Result<ordered_json> cmd_output_preset_list(Ctx&) {
  struct Preset {
    const char* id;
    const char* name;
    const char* group;
    std::uint32_t width, height;
  };
  // Sizes are in pixels. The A4 row follows from the paper: 297 mm / 25.4 * 300 is 3508, and 210
  // mm gives 2480. The ids are what a caller can hold on to; the names are display text.
  static const Preset presets[] = {
      {"instagram_square", "Instagram — Post carré", "instagram", 1080, 1080},
      {"instagram_portrait", "Instagram — Post portrait", "instagram", 1080, 1350},
      {"instagram_story", "Instagram — Story / Reel", "instagram", 1080, 1920},
      {"facebook_square", "Facebook — Post carré", "facebook", 1200, 1200},
      {"facebook_post", "Facebook — Post paysage", "facebook", 1200, 630},
      {"x_post", "X — Post", "x", 1600, 900},
      {"print_a4_landscape", "Impression — A4 paysage (300dpi)", "print", 3508, 2480},
      {"print_square_hd", "Carré HD", "print", 2048, 2048},
  };
  // Created as an array explicitly, because a default-constructed value would be null until the
  // first push.
  ordered_json a = ordered_json::array();
  for (const auto& p : presets) {
    // Keys appear in the answer in the order they are assigned here.
    ordered_json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["group"] = p.group;
    j["width"] = p.width;
    j["height"] = p.height;
    a.push_back(std::move(j));
  }
  return a;
}

}  // namespace

// Binds each command name to its function. The names are the interface for callers, so renaming
// one breaks them even though the code still compiles. All the entries added here use Mode::Sync.
void register_commands(cmd::Registry& r) {
  r.add("export_recipe_list", Mode::Sync, cmd_recipe_list);
  r.add("export_recipe_get", Mode::Sync, cmd_recipe_get);
  r.add("export_recipe_create", Mode::Sync, cmd_recipe_create);
  r.add("export_recipe_update", Mode::Sync, cmd_recipe_update);
  r.add("export_recipe_delete", Mode::Sync, cmd_recipe_delete);
  r.add("export_recipe_toggle", Mode::Sync, cmd_recipe_toggle);
  r.add("export_history_list", Mode::Sync, cmd_history_list);
  r.add("export_history_add", Mode::Sync, cmd_history_add);
  r.add("export_history_delete", Mode::Sync, cmd_history_delete);
  r.add("export_history_clear", Mode::Sync, cmd_history_clear);
  r.add("export_queue_list", Mode::Sync, cmd_queue_list);
  r.add("export_queue_stats", Mode::Sync, cmd_queue_stats);
  r.add("export_queue_cancel", Mode::Sync, cmd_queue_cancel);
  r.add("export_queue_clear", Mode::Sync, cmd_queue_clear);
  // The one name here with a "patient_" prefix; it has to be called exactly so.
  r.add("patient_consolidate_export_dir", Mode::Sync, cmd_consolidate);
  r.add("output_preset_list", Mode::Sync, cmd_output_preset_list);
  // The job commands are added to the same registry by their own function.
  register_job_commands(r);
}

}  // namespace zv::export_queue
