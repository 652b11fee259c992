#include "kept_triggers.h"

namespace zv::catalog {

bool is_current(const KeptTrigger& t, const std::string& text) {
  // SQLite keeps the text from the name on, after "CREATE TRIGGER ".
  return text == "CREATE TRIGGER " + t.name + t.rest;
}

std::string remake_triggers(const std::vector<KeptTrigger>& triggers) {
  std::string sql;
  for (const KeptTrigger& t : triggers)
    sql += "DROP TRIGGER IF EXISTS " + t.name + ";\nCREATE TRIGGER " + t.name + t.rest + ";\n";
  return sql;
}

}  // namespace zv::catalog
