#include "arbiter.h"

#include <algorithm>
#include <vector>

#include "zelvio/core/time.h"

namespace zv::receiver {

namespace {

bool filled(const TableRule& rule, std::string_view column) {
  return std::find(rule.filled.begin(), rule.filled.end(), column) != rule.filled.end();
}

bool compared(const TableRule& rule, const std::string& column) {
  return column != "id" && column != "updated_at" && !filled(rule, column);
}

const json& at_or_null(const json& row, const std::string& key) {
  static const json null;
  auto it = row.find(key);
  return it == row.end() ? null : *it;
}

// The columns merged with `column` as one: the whole trash gesture for one of its columns (those
// the pulled row holds), the column alone otherwise.
std::vector<std::string> merged_together(const TableRule& rule, const std::string& column,
                                         const json& pulled) {
  const auto& g = rule.trash_gesture;
  if (std::find(g.begin(), g.end(), column) == g.end()) return {column};
  std::vector<std::string> unit;
  for (std::string_view c : g)
    if (pulled.contains(std::string(c))) unit.emplace_back(c);
  return unit;
}

std::string later_second(const std::string& at) {
  if (auto t = parse_sqlite_datetime(at))
    return format_sqlite_datetime(*t + std::chrono::seconds(1));
  return at;
}

// A filled column keeps the value known here; one missing here takes the pulled value.
void fill_from(const TableRule& rule, json& row, const json& pulled) {
  for (std::string_view c : rule.filled) {
    const std::string key(c);
    auto p = pulled.find(key);
    if (p == pulled.end() || p->is_null()) continue;
    auto h = row.find(key);
    if (h == row.end() || h->is_null() ||
        (h->is_string() && h->get_ref<const std::string&>().empty()))
      row[key] = *p;
  }
}

// The pulled version wins: written as it came, filled columns kept where known here.
Verdict take_pulled(const TableRule& rule, const HereVersion* here, const PulledVersion& pulled) {
  Verdict v;
  v.write = true;
  v.rebase = true;
  v.row = pulled.row;
  if (here) {
    json kept = here->row;
    for (std::string_view c : rule.filled) {
      const std::string key(c);
      if (kept.contains(key)) v.row[key] = kept[key];
    }
    fill_from(rule, v.row, pulled.row);
  }
  return v;
}

std::string push_time(const HereVersion& here, const PulledVersion& pulled) {
  return std::max(here.changed_at, later_second(pulled.at));
}

// What is held here stays, and goes out again after the pulled version.
Verdict keep_here(const TableRule& rule, const HereVersion& here, const PulledVersion& pulled) {
  Verdict v;
  v.rebase = true;
  v.row = here.row;
  fill_from(rule, v.row, pulled.row);
  v.write = v.row != here.row;
  v.push_at = push_time(here, pulled);
  return v;
}

}  // namespace

bool same_content(const TableRule& rule, const json& here, const json& pulled) {
  for (auto it = pulled.begin(); it != pulled.end(); ++it)
    if (compared(rule, it.key()) && at_or_null(here, it.key()) != it.value()) return false;
  return true;
}

bool changed_since_base(const TableRule& rule, const json& here, const std::optional<RowBase>& base,
                        const std::set<std::string>& aside) {
  if (!base) return true;
  if (!base->content) return row_digest(here) != base->digest;
  // A column the base does not hold (its sender did not know it) is not compared.
  for (auto it = here.begin(); it != here.end(); ++it) {
    if (!compared(rule, it.key()) || aside.count(it.key())) continue;
    auto b = base->content->find(it.key());
    if (b != base->content->end() && *b != it.value()) return true;
  }
  return false;
}

Verdict arbitrate(const TableRule& rule, const std::optional<HereVersion>& here,
                  const PulledVersion& pulled, bool joining) {
  if (!here) return take_pulled(rule, nullptr, pulled);
  const HereVersion& h = *here;

  if (same_content(rule, h.row, pulled.row)) {
    Verdict v;
    v.rebase = true;
    v.row = h.row;
    fill_from(rule, v.row, pulled.row);
    v.write = v.row != h.row;
    return v;
  }

  // This workstation's own earlier version: the server holds it, and whatever differs here was
  // changed afterwards, so it goes out again as the later change.
  if (pulled.own_echo) return keep_here(rule, h, pulled);

  const std::optional<RowBase>& base = h.base;
  // An older copy than the one last agreed (a page read again, a row parked long ago).
  if (base && !base->changed_at.empty() && pulled.at < base->changed_at) return Verdict{};

  if (base && base->content) {
    const json& b = *base->content;
    Verdict v;
    v.rebase = true;
    v.row = h.row;
    std::set<std::string> merged;
    for (auto it = pulled.row.begin(); it != pulled.row.end(); ++it) {
      if (!compared(rule, it.key()) || merged.count(it.key())) continue;
      const std::vector<std::string> unit = merged_together(rule, it.key(), pulled.row);
      bool theirs_changed = false, mine_changed = false, same = true;
      for (const std::string& c : unit) {
        merged.insert(c);
        const json& mine = at_or_null(h.row, c);
        const json& theirs = pulled.row[c];
        // Not in the base: as unchanged here.
        const json& before = b.contains(c) ? b[c] : mine;
        theirs_changed = theirs_changed || theirs != before;
        mine_changed = mine_changed || (mine != before && !h.derived.count(c));
        same = same && mine == theirs;
      }
      if (!theirs_changed || same) continue;
      if (!mine_changed || pulled.at >= h.changed_at)
        for (const std::string& c : unit) v.row[c] = pulled.row[c];
    }
    if (pulled.row.contains("updated_at")) v.row["updated_at"] = pulled.row["updated_at"];
    fill_from(rule, v.row, pulled.row);
    if (!same_content(rule, v.row, pulled.row)) v.push_at = push_time(h, pulled);
    v.write = v.row != h.row;
    return v;
  }

  // No content to merge against: the whole row goes to the later change.
  if (base && !changed_since_base(rule, h.row, base)) return take_pulled(rule, &h, pulled);
  if (!base && joining) {
    if (!h.change_noted || pulled.at > h.changed_at) return take_pulled(rule, &h, pulled);
    // Changed here before joining, in the second the practice's row was stamped: that row is
    // its seed, the change here is the edit.
    return keep_here(rule, h, pulled);
  }
  if (pulled.at >= h.changed_at) return take_pulled(rule, &h, pulled);
  return keep_here(rule, h, pulled);
}

}  // namespace zv::receiver
