#include "job_commands.h"

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/export/queue/job.h"

namespace zv::export_queue {

using export_records::ExportStartInput;
namespace {

using catalog::CatalogState;
using cmd::Ctx;

Result<json> cmd_export_start(Ctx& c) {
  auto catalog = c.state<CatalogState>("state");
  auto queue = c.state<ExportQueueState>("queueState");
  auto input = c.req<ExportStartInput>("input");
  return cmd::answer(enqueue_export_job(c.app(), input, *catalog, queue));
}

Result<json> cmd_queue_retry(Ctx& c) {
  auto q = c.state<ExportQueueState>("queueState");
  const auto id = c.req<std::string>("itemId");
  std::shared_ptr<const ExportBatchSettings> batch;
  auto r = export_queue_retry_body(*q, id, &batch);
  // A retried export item runs again at once with its own request's settings; a board item
  // waits for its board's export.
  if (r && *r && batch) start_export_batch(ExportBatchJob{c.app(), q, {id}, std::nullopt});
  return cmd::answer(std::move(r));
}

}  // namespace

void register_job_commands(cmd::Registry& r) {
  r.add("export_start", cmd::Mode::Async, cmd_export_start);
  r.add("export_queue_retry", cmd::Mode::Sync, cmd_queue_retry);
}

}  // namespace zv::export_queue
