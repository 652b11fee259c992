// Helpers shared by the scenario and planche commands.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog::detail {

// A record given as an array of its values (in field order) read as the object it stands for.
// "invalid length {n}, …" when it has more values than fields.
Result<json> record_object(const json& j, std::initializer_list<const char*> keys);

// Trimmed of leading and trailing Unicode White_Space.
std::string trim_unicode(std::string_view s);

Result<ordered_json> list_scenarios(sql::Db& db, bool include_archived);

// The body in a deferred transaction, committed when it succeeds; any failure rolls it back and
// is answered with the first error.
template <class F>
auto in_transaction(sql::Db& db, F&& body) -> decltype(body()) {
  ZV_TRY(sql::Transaction tx, db.transaction());
  auto r = body();
  if (!r) return r;
  ZV_TRY_VOID(tx.commit());
  return r;
}

}  // namespace zv::catalog::detail
