// Reading scenarios and the name rule of every scenario and step name.
#include "zelvio/catalog/scenarios/scenario_store.h"

#include <string_view>

#include "scenario_detail.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/utf8.h"

namespace zv::catalog {

namespace {

// The limit counts decoded characters, not bytes: 120 "é" take 240 bytes and still fit.
constexpr std::size_t kMaxNameScalars = 120;

// Columns 0 to 6 (id … sort_order), the fields a summary and a record share.
Result<ordered_json> scenario_head(const sql::Row& r) {
  // Columns are read by position, so each SELECT mapped through here must begin with these seven
  // in this order and put its own columns after them.
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto name, r.get<std::string>(1));
  ZV_TRY(auto specialty, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto description, r.get<std::optional<std::string>>(3));
  ZV_TRY(bool predefined, r.get<bool>(4));
  ZV_TRY(bool archived, r.get<bool>(5));
  ZV_TRY(auto sort_order, r.get<std::int64_t>(6));
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // fields in the output.
  ordered_json o;
  o["id"] = id;
  o["name"] = name;
  o["specialtyId"] = opt_json(specialty);
  o["description"] = opt_json(description);
  o["isPredefined"] = predefined;
  o["isArchived"] = archived;
  o["sortOrder"] = sort_order;
  return o;
}

}  // namespace

namespace detail {

// Reads UTF-8 in the same lead_only way as the cut in apply_name_rule, so both steps agree on
// where a character starts. The result is an owned copy and does not depend on the caller's
// buffer.
std::string trim_unicode(std::string_view s) {
  return std::string(trim_unicode_white_space(s, Utf8Reading::lead_only, StrayByte::as_code_point));
}

}  // namespace detail

// Trims first, then cuts, so leading spaces do not use up the 120 characters. A name that is too
// long is shortened without an error. There is no second trim: 119 letters, two spaces and a "y"
// come out as the letters and one space.
Result<std::string> apply_name_rule(const std::string& name) {
  std::string t = detail::trim_unicode(name);
  if (t.empty()) return fail("Le nom ne peut pas être vide");
  std::size_t i = 0, count = 0;
  // Steps over whole characters so that the cut cannot fall inside one. With 122 "é" (244 bytes)
  // the loop stops after 120 rounds with i at 240.
  while (i < t.size() && count < kMaxNameScalars) {
    i += decode_utf8_lead(t, i, Utf8Reading::lead_only).size;
    ++count;
  }
  t.resize(i);
  return t;
}

// An unknown id is a success holding an empty optional; an error means that a read failed.
// Archived scenarios are found too, since the query filters by id alone.
Result<std::optional<ordered_json>> load_scenario(sql::Db& db, const std::string& id) {
  ZV_TRY(
      auto head,
      db.query_optional(
          "SELECT sc.id, sc.name, sc.specialty_id, sc.description, sc.is_predefined, "
          "sc.is_archived, sc.sort_order, sc.created_at, sc.updated_at, "
          "(SELECT COUNT(*) FROM sessions s WHERE s.scenario_id = sc.id AND s.deleted_at IS NULL) "
          "FROM shooting_scenarios sc WHERE sc.id = ?1",
          {id}, [](const sql::Row& r) -> Result<ordered_json> {
            ZV_TRY(ordered_json o, scenario_head(r));
            ZV_TRY(auto created, r.get<std::string>(7));
            ZV_TRY(auto updated, r.get<std::string>(8));
            ZV_TRY(auto sessions, r.get<std::int64_t>(9));
            o["createdAt"] = created;
            o["updatedAt"] = updated;
            o["sessionCount"] = sessions;
            return o;
          }));
  if (!head) return std::optional<ordered_json>{};
  // The id settles equal positions, so the steps come back in the same order at each read.
  ZV_TRY(auto steps, db.query_all("SELECT id, name, position, hint FROM shooting_scenario_steps "
                                  "WHERE scenario_id = ?1 ORDER BY position ASC, id ASC",
                                  {id}, [](const sql::Row& r) -> Result<ordered_json> {
                                    ZV_TRY(auto sid, r.get<std::string>(0));
                                    ZV_TRY(auto name, r.get<std::string>(1));
                                    ZV_TRY(auto position, r.get<std::int64_t>(2));
                                    ZV_TRY(auto hint, r.get<std::optional<std::string>>(3));
                                    ordered_json o;
                                    o["id"] = sid;
                                    o["name"] = name;
                                    o["position"] = position;
                                    o["hint"] = opt_json(hint);
                                    return o;
                                  }));
  // Made an array from the start, so a scenario without steps gives [] and not null.
  ordered_json list = ordered_json::array();
  for (auto& s : steps) list.push_back(std::move(s));
  (*head)["steps"] = std::move(list);
  return head;
}

Result<ordered_json> detail::list_scenarios(sql::Db& db, bool include_archived) {
  // Both counts are subqueries because joining the two tables would multiply the rows: 3 steps and
  // 2 sessions would count as 6. Binding 1 makes the archive test true for each row, and 0 leaves
  // only the live scenarios. NOCASE folds ASCII letters only, so "É" and "é" still sort apart.
  ZV_TRY(
      auto rows,
      db.query_all(
          "SELECT sc.id, sc.name, sc.specialty_id, sc.description, sc.is_predefined, "
          "sc.is_archived, sc.sort_order, "
          "(SELECT COUNT(*) FROM shooting_scenario_steps st WHERE st.scenario_id = sc.id), "
          "(SELECT COUNT(*) FROM sessions s WHERE s.scenario_id = sc.id AND s.deleted_at IS NULL) "
          "FROM shooting_scenarios sc WHERE (?1 = 1 OR sc.is_archived = 0) "
          "ORDER BY sc.is_archived ASC, sc.sort_order ASC, sc.name COLLATE NOCASE ASC",
          {include_archived ? 1 : 0}, [](const sql::Row& r) -> Result<ordered_json> {
            ZV_TRY(ordered_json o, scenario_head(r));
            ZV_TRY(auto steps, r.get<std::int64_t>(7));
            ZV_TRY(auto sessions, r.get<std::int64_t>(8));
            o["stepCount"] = steps;
            o["sessionCount"] = sessions;
            return o;
          }));
  ordered_json out = ordered_json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

namespace detail {

// Names the elements of a positional array after keys, in order: [1, 2] with keys a, b, c gives
// {"a": 1, "b": 2} and no c. A value that is not an array passes through unchanged.
Result<json> record_object(const json& j, std::initializer_list<const char*> keys) {
  if (!j.is_array()) return j;
  // Refused before anything is built, so surplus elements are not dropped silently.
  if (j.size() > keys.size())
    return fail("invalid length " + std::to_string(j.size()) +
                ", expected fewer elements in array");
  json o = json::object();
  std::size_t i = 0;
  for (const char* k : keys) {
    if (i >= j.size()) break;
    o[k] = j[i++];
  }
  return o;
}

}  // namespace detail

Result<std::optional<std::string>> find_session_scenario_id(sql::Db& conn,
                                                            const std::string& session_id) {
  // The inner join gives no row for an unknown session, one without a scenario, or one whose
  // scenario row is gone, so the three cases all return an empty optional.
  ZV_TRY(auto row, conn.query_optional("SELECT s.scenario_id FROM sessions s\n"
                                       "JOIN shooting_scenarios sc ON sc.id = s.scenario_id\n"
                                       "WHERE s.id = ?1",
                                       {session_id}, [](const sql::Row& r) {
                                         return r.get<std::optional<std::string>>(0);
                                       }));
  if (!row) return std::optional<std::string>{};
  return *row;
}

}  // namespace zv::catalog
