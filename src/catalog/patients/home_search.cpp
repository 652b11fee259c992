// The home search reads every candidate of a kind in its order, folds its texts in memory and
// keeps those holding every token; only the page's identifiers are read again as full records.
#include "zelvio/catalog/home_search.h"

#include <string_view>
#include <unordered_map>

#include "home_search_records.h"
#include "zelvio/catalog/catalog_manager.h"
#include "zelvio/catalog/text_folding.h"
#include "zelvio/settings/perf_trace.h"

namespace zv::catalog {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;

struct KindSpec {
  HomeSearchKind kind;
  const char* name;
  // Identifier, label, family name, given name (and, for scenario sessions, the session id);
  // ?1 is the speciality or NULL.
  const char* candidates;
};

constexpr KindSpec kKinds[] = {
    {HomeSearchKind::Sessions, "sessions",
     "SELECT s.id, s.title, p.nom, p.prenom FROM sessions s JOIN patients p ON p.id = s.patient_id "
     "WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
     "AND (?1 IS NULL OR s.specialty_id = ?1) ORDER BY s.created_at DESC, s.captured_at DESC"},
    {HomeSearchKind::Cases, "cases",
     "SELECT cc.id, cc.title, NULL, NULL FROM clinical_cases cc "
     "WHERE (?1 IS NULL OR cc.specialty_id = ?1) ORDER BY cc.created_at DESC"},
    {HomeSearchKind::Scenarios, "scenarios",
     "SELECT s.id || ':' || sc.id, COALESCE(s.title, '') || ' ' || sc.name, p.nom, p.prenom, "
     "s.id "
     "FROM photos ph JOIN shooting_scenario_steps st ON st.id = ph.scenario_step_id "
     "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
     "JOIN sessions s ON s.id = ph.session_id JOIN patients p ON p.id = s.patient_id "
     "WHERE ph.deleted_at IS NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
     "AND (?1 IS NULL OR s.specialty_id = ?1) GROUP BY s.id, sc.id "
     "ORDER BY s.created_at DESC, s.captured_at DESC, MAX(ph.created_at) DESC"},
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Candidates repeat their texts (a patient's names on each of its sessions, common titles):
// each distinct text is folded once per search.
class FoldMemo {
 public:
  const std::string& fold(std::string_view text) {
    auto it = folded_.find(text);
    if (it == folded_.end()) it = folded_.emplace(std::string(text), fold_name(text)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> folded_;
};

std::optional<std::string_view> column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string_view(p ? p : "", std::size_t(sqlite3_column_bytes(st, i)));
}

// Folding keeps word separators as single spaces and tokens hold none, so a token occurs in
// the folded joined text exactly when it occurs in the folded form of one of its parts.
bool holds_every_token(const std::vector<std::string>& tokens,
                       const std::vector<const std::string*>& parts) {
  for (const auto& t : tokens) {
    bool found = false;
    for (const std::string* p : parts)
      if (p->find(t) != std::string::npos) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

struct Page {
  std::vector<std::string> ids;
  std::vector<std::string> session_ids;  // scenario sessions only
  std::uint64_t total = 0;
};

Result<Page> match_kind(sql::Db& db, const KindSpec& spec, const HomeSearchQuery& q,
                        const std::vector<std::string>& tokens, std::uint64_t offset,
                        std::uint64_t limit) {
  ZV_TRY(auto st, db.prepare(spec.candidates));
  ZV_TRY_VOID(st.bind(1, sql::Value(q.specialty_id)));
  FoldMemo memo;
  Page page;
  std::vector<const std::string*> parts;
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    sqlite3_stmt* h = st.handle();
    const auto id = column_text(h, 0);
    if (!id) return st.row().get<std::string>(0).take_error();
    parts.clear();
    for (int i = 1; i <= 3; ++i)
      if (auto text = column_text(h, i)) parts.push_back(&memo.fold(*text));
    if (!holds_every_token(tokens, parts)) continue;
    if (page.total >= offset && page.ids.size() < limit) {
      page.ids.emplace_back(*id);
      if (spec.kind == HomeSearchKind::Scenarios)
        page.session_ids.emplace_back(column_text(h, 4).value_or(""));
    }
    ++page.total;
  }
  return page;
}

json empty_group() { return json{{"items", json::array()}, {"total", 0}}; }

}  // namespace

std::vector<std::string> home_search_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  const std::string folded = fold_name(query);
  std::size_t start = 0;
  while (start < folded.size()) {
    std::size_t end = folded.find(' ', start);
    if (end == std::string::npos) end = folded.size();
    if (end > start) tokens.emplace_back(folded.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

Result<json> home_search(CatalogState& state, const HomeSearchQuery& q) {
  settings::perf_span span("home_search");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  sql::Db& db = (*guard)->conn;

  const std::uint64_t limit = q.limit ? std::max<std::uint64_t>(*q.limit, 1) : kDefaultLimit;
  const std::uint64_t offset = q.offset.value_or(0);
  const auto tokens = home_search_tokens(q.query);
  const bool nothing_to_look_for = !q.specialty_id && tokens.empty();

  json out = json::object();
  for (const KindSpec& spec : kKinds) {
    if (q.kind && *q.kind != spec.name) continue;
    if (nothing_to_look_for) {
      out[spec.name] = empty_group();
      continue;
    }
    ZV_TRY(Page page, match_kind(db, spec, q, tokens, offset, limit));
    json items = json::array();
    if (!page.ids.empty()) {
      ZV_TRY(items, home_search_page_records(db, spec.kind, q.specialty_id,
                                             dump_compact(json(page.ids)),
                                             dump_compact(json(page.session_ids))));
    }
    out[spec.name] = json{{"items", std::move(items)}, {"total", page.total}};
  }
  if (out.empty()) return fail("Type de recherche inconnu : " + q.kind.value_or(""));
  return out;
}

}  // namespace zv::catalog
