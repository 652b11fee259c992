#pragma once
// The pictures no photo here holds any more: a content hash is noted, in table unheld_media, by
// triggers on photos when the last photo naming it goes (a purge, an erasure, a pulled deletion)
// or takes another picture. What this workstation knows of another party's copy of such a
// picture (the server's) may be stale: whoever keeps such knowledge takes the notes and drops it.
#include <string>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Makes the table and puts its triggers back as this program writes them. Changes no schema
// version. Answers the database's error text.
Status ensure_unheld_media(sql::Db& db);

// The hashes noted since the last call, each once, and forgets them; run it in the caller's
// transaction with what it does with them. A catalogue without the table has noted nothing.
Result<std::vector<std::string>> take_unheld_media(sql::Db& db);

}  // namespace zv::catalog
