// The photos waiting to be pushed: vdds_push.sqlite in the machine's configuration folder, one
// table pending (photo_id, queued_at), shared by every catalogue of the workstation. Each use
// opens its own connection (busy timeout 5 s) on a blocking thread.
#pragma once

#include <string>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::vdds_push {

// Opens or creates the file and its table; the configuration folder's message, or
// "{path} : {database error}".
Result<sql::Db> open_push_queue();
// Queues the ids with one shared queued_at (RFC 3339, +00:00); an id already queued keeps its
// place. The first failure stops and is answered (earlier rows stay).
Status enqueue_push_photos(sql::Db& db, const std::vector<std::string>& ids);
// The queued ids by queued_at, then photo_id.
Result<std::vector<std::string>> queued_photos(sql::Db& db);
// Removes one photo; failures are ignored.
void remove_from_queue(sql::Db& db, const std::string& photo_id);

}  // namespace zv::vdds_push
