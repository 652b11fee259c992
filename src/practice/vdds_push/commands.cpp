/*
 * Answers the page's commands about pushes to practice software. Five of the six hand a lambda to
 * the blocking pool and wait for it, with the app handle and the arguments copied in. Commands
 * that only feed the display turn a failure into an empty or hidden answer, whereas sending
 * reports it. Sending also takes push_lock, the mutex that flush_push_queue holds, so a manual
 * send and an automatic flush do not run at once. register_commands binds the functions to the
 * names the page calls.
 */
#include <future>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/practice/vdds_push/push_queue.h"
#include "zelvio/practice/vdds_push/sender.h"

namespace zv::vdds_push {

namespace {

// Runs the work on the blocking pool and waits for it; a failure of the task is its text.
template <class F, class R = std::invoke_result_t<F>>
Result<R> on_blocking_pool(const host::App& app, F work) {
  return app.runtime().spawn_blocking(std::move(work)).get();
}

// Answers an object from photo id to its list of deliveries. A photo without a readable delivery
// is left out of it, so a missing key means nothing to show, not an error.
Result<ordered_json> vdds_push_status(cmd::Ctx& c) {
  auto ids = c.req<std::vector<std::string>>("photoIds");
  const host::App app = c.app();
  auto r = on_blocking_pool(app, [app, ids] {
    ordered_json out = ordered_json::object();
    if (ids.empty()) return out;
    // Listed before the catalogue is locked: a stale cache makes this run the bridge program, and
    // the lock should not be held for that long.
    const auto targets = list_practice_targets(false);
    auto state = app.try_state<catalog::CatalogState>();
    if (!state) return out;
    auto guard = catalog::lock_open_catalog(*state);
    if (!guard) return out;
    sql::Db& db = (**guard)->conn;
    // Blocks of 400 bound the number of parameters in one statement: 900 ids give queries of 400,
    // 400 and 100. A block whose query fails is skipped and the others still answer.
    for (std::size_t start = 0; start < ids.size(); start += 400) {
      const std::size_t end = std::min(ids.size(), start + 400);
      std::string sql = "SELECT id, pvs_sent FROM photos WHERE id IN (";
      sql::Params params;
      for (std::size_t i = start; i < end; ++i) {
        sql += i == start ? "?" : ",?";
        params.emplace_back(ids[i]);
      }
      sql += ") AND pvs_sent IS NOT NULL AND pvs_sent <> ''";
      auto st = db.prepare(sql);
      if (!st || !st->bind_all(params)) continue;
      while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        auto id = st->row().get<std::string>(0);
        auto sent = st->row().get<std::string>(1);
        if (!id || !sent) continue;
        const std::string t = trimmed(*sent);
        if (t.empty()) continue;
        auto map = decode_pvs_sent(t);
        if (!map) continue;
        ordered_json list = ordered_json::array();
        for (const auto& [k, e] : *map) {
          // The stored section is the fallback name, for a program that is no longer listed on
          // this workstation.
          std::string name = e.section;
          for (const auto& tg : targets)
            if (lower_trimmed(tg.section) == lower_trimmed(e.section)) {
              name = tg.name;
              break;
            }
          ordered_json entry;
          entry["name"] = name;
          entry["at"] = e.at;
          entry["mode"] = e.mode;
          list.push_back(std::move(entry));
        }
        if (!list.empty()) out[*id] = std::move(list);
      }
    }
    return out;
  });
  return r ? std::move(*r) : ordered_json::object();
}

Result<json> vdds_push_flush(cmd::Ctx& c) {
  auto reason = c.req<std::string>("reason");
  auto session = c.opt<std::string>("sessionId");
  // Without the bridge program nothing can be delivered, so the flush ends here as a success.
  if (!locate_vdds_bridge_exe()) return json(nullptr);
  const host::App app = c.app();
  (void)on_blocking_pool(app, [app, reason, session] { request_push_flush(app, reason, session); });
  return json(nullptr);
}

// Sends the given photos at once and answers the summary. There are two levels of failure: the
// outer result is that of the pool task, the inner one that of opening the queue, and both reach
// the page.
Result<ordered_json> vdds_push_send(cmd::Ctx& c) {
  auto ids = c.req<std::vector<std::string>>("photoIds");
  if (!locate_vdds_bridge_exe())
    return fail("La passerelle avec le logiciel de gestion n'est pas installée sur ce poste.");
  const host::App app = c.app();
  auto r = on_blocking_pool(app, [app, ids]() -> Result<ordered_json> {
    const auto settings = settings::get_vdds_settings();
    // Waits for a flush in progress to end. The purge and the queue opening come after it, so they
    // happen within this send's turn.
    std::lock_guard<std::mutex> lock(push_lock());
    purge_stale_push_work_folders();
    ZV_TRY(auto queue, open_push_queue());
    return send_photos_to_practice_software(app, queue, settings, ids, true).to_json();
  });
  if (!r) return std::move(r).take_error();
  return std::move(*r);
}

// Decides whether a patient's send button shows and which programs its label names. Every
// obstacle, from a closed catalogue to an unlinked patient, gives the same hidden button.
Result<ordered_json> vdds_push_button(cmd::Ctx& c) {
  auto patient = c.req<std::string>("patientId");
  const host::App app = c.app();
  auto hidden = [] {
    ordered_json o;
    o["visible"] = false;
    o["label"] = "";
    return o;
  };
  auto r = on_blocking_pool(app, [app, patient, hidden] {
    const auto settings = settings::get_vdds_settings();
    if (!settings.show_send_button || !locate_vdds_bridge_exe()) return hidden();
    auto state = app.try_state<catalog::CatalogState>();
    if (!state) return hidden();
    std::string system;
    {
      // The guard lives in this block only, so the catalogue is free again when the programs are
      // listed below. The query gives a value only for an undeleted patient with an external id.
      auto guard = catalog::lock_open_catalog(*state);
      if (!guard) return hidden();
      auto s = (**guard)->conn.query_value<std::string>(
          "SELECT COALESCE(external_system, '') FROM patients\n"
          "WHERE id = ?1 AND deleted_at IS NULL AND COALESCE(external_id, '') <> ''",
          {patient});
      if (!s) return hidden();
      system = *s;
    }
    const auto chosen = targets_for_system(list_practice_targets(false), settings, system);
    std::string label;
    // Two chosen programs named A and B give the label "A, B"; with none the label is empty and
    // the button hidden.
    for (const auto& t : chosen) label += (label.empty() ? "" : ", ") + t.name;
    ordered_json o;
    o["visible"] = !chosen.empty();
    o["label"] = label;
    return o;
  });
  return r ? std::move(*r) : hidden();
}

Result<ordered_json> vdds_push_targets(cmd::Ctx& c) {
  // Without the argument the cached list is used; true asks for a new listing.
  const bool refresh = c.opt<bool>("refresh").value_or(false);
  auto r = on_blocking_pool(c.app(), [refresh] {
    ordered_json a = ordered_json::array();
    for (const auto& t : list_practice_targets(refresh)) a.push_back(t.to_json());
    return a;
  });
  return r ? std::move(*r) : ordered_json::array();
}

// Synchronous: it holds the calling thread up to the status run's 5 s deadline.
Result<json> vdds_log_status(cmd::Ctx&) { return json(log_vdds_bridge_status()); }

}  // namespace

void register_commands(cmd::Registry& r) {
  r.add("vdds_push_status", cmd::Mode::Async, &vdds_push_status);
  r.add("vdds_push_flush", cmd::Mode::Async, &vdds_push_flush);
  r.add("vdds_push_send", cmd::Mode::Async, &vdds_push_send);
  r.add("vdds_push_button", cmd::Mode::Async, &vdds_push_button);
  r.add("vdds_push_targets", cmd::Mode::Async, &vdds_push_targets);
  r.add("vdds_log_status", cmd::Mode::Sync, &vdds_log_status);
}

}  // namespace zv::vdds_push
