// The triggers that keep a table beside the rows they watch, as this program writes them: they
// are made anew whenever the file holds another form (an earlier or later version's).
#pragma once

#include <string>
#include <vector>

namespace zv::catalog {

struct KeptTrigger {
  std::string name;
  std::string rest;  // all that follows the name
};

// Whether `text`, the trigger's text in sqlite_master, is this program's form of it.
bool is_current(const KeptTrigger& t, const std::string& text);

// The statements that drop each trigger, if there, and make it again.
std::string remake_triggers(const std::vector<KeptTrigger>& triggers);

}  // namespace zv::catalog
