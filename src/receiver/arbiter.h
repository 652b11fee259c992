// Which content a row ends with when a version of it arrives from the server, and whether what
// this workstation holds then still has to go out. One rule for the pull and the push: a row is
// changed here when a column the table does not fill by itself differs from its base (what this
// workstation and the server last agreed on); two sides that changed different columns since
// that base both keep their change; only the same column changed on both sides goes to the
// later change, ties to the server's row.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/receiver/projection.h"

namespace zv::receiver {

// What this workstation last agreed with the server for a row: the digest of that content, the
// time of its last change and, from this version on, the content itself (absent for a base
// written by an earlier version: only its digest is known).
struct RowBase {
  std::string digest;
  std::string changed_at;
  std::optional<json> content;
};

// Whether the row here changed since its base: a column other than the filled ones and those
// `aside` differs from the base's content (from its digest for an older base). No base: changed.
bool changed_since_base(const TableRule& rule, const json& here, const std::optional<RowBase>& base,
                        const std::set<std::string>& aside = {});

// Whether two row objects hold the same content, filled columns aside; keys missing from
// `pulled` are not compared (a sender that does not know a column leaves it as it is).
bool same_content(const TableRule& rule, const json& here, const json& pulled);

struct PulledVersion {
  json row;  // local-only and unknown columns already taken out
  std::string at;
  bool own_echo = false;  // what this workstation itself sent, coming back
};

struct HereVersion {
  json row;
  std::optional<RowBase> base;
  std::string changed_at;  // its last change of content here (the noted time, else updated_at)
  bool change_noted = false;
  // Columns whose value here a pull's own repairs wrote (a row taken into the trash with its
  // parent, brought back with its root, kept in a copy of its session): no edit of this
  // workstation, so a pulled version that changed them wins, whatever the times.
  std::set<std::string> derived = {};
};

struct Verdict {
  bool write = false;  // `row` replaces the content held here
  json row;
  bool rebase = false;  // the pulled version becomes the row's base
  // What is held here afterwards differs from the server's version: it goes out as a change of
  // this workstation at that time, always later than the pulled version.
  std::optional<std::string> push_at;
};

// `joining`: this workstation has not yet finished a first sync with the server; a row it
// never synced and never changed (its built-in rows as they were seeded) takes the practice's
// version, however old.
Verdict arbitrate(const TableRule& rule, const std::optional<HereVersion>& here,
                  const PulledVersion& pulled, bool joining);

}  // namespace zv::receiver
