// The home search matches the catalogue's candidates in memory (they are read and folded once
// per state of the catalogue, see home_search_cache.h); only the page's identifiers are read
// again as full records.
#include "zelvio/catalog/patients/home_search.h"

#include <algorithm>

#include "home_search_cache.h"
#include "home_search_records.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/settings/perf_trace.h"

namespace zv::catalog {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;

struct KindName {
  HomeSearchKind kind;
  const char* name;
};
// The order in which kinds are searched.
constexpr KindName kKinds[] = {{HomeSearchKind::Sessions, "sessions"},
                               {HomeSearchKind::Cases, "cases"},
                               {HomeSearchKind::Scenarios, "scenarios"}};

// Below these many rows (or texts), cutting the work costs more than it saves.
constexpr std::size_t kRowsPerPart = 1 << 15;
constexpr std::size_t kTextsPerPart = 1 << 13;

// Which tokens each distinct folded text holds, one bit per token. Folding writes separators
// as single spaces and tokens hold none, so a token occurs in the folded joined text of a
// candidate exactly when it occurs in the folded form of one of its parts.
class TokenMasks {
 public:
  TokenMasks(const CandidateSet& set, const std::vector<std::string>& tokens)
      : set_(set),
        tokens_(tokens),
        all_((tokens.size() >= 64 ? 0 : std::uint64_t(1) << tokens.size()) - 1) {
    if (tokens.empty() || tokens.size() > 64) return;  // nothing to test, or text by text
    const std::size_t size = set.folded.size();
    masks_.resize(size);
    const std::size_t parts = part_count(size, kTextsPerPart);
    run_in_parts(parts, [&](std::size_t part) {
      const std::size_t end = part_begin(part + 1, parts, size);
      for (std::size_t i = part_begin(part, parts, size); i < end; ++i)
        for (std::size_t t = 0; t < tokens.size(); ++t)
          if (set.folded[i].find(tokens[t]) != std::string::npos)
            masks_[i] |= std::uint64_t(1) << t;
    });
  }

  bool matches(const CandidateTexts& c) const {
    if (tokens_.empty()) return true;
    if (masks_.empty()) return matches_slowly(c);
    std::uint64_t m = 0;
    for (std::uint32_t p : c.parts)
      if (p != kNoText) m |= masks_[p];
    return (m & all_) == all_;
  }

 private:
  bool matches_slowly(const CandidateTexts& c) const {
    for (const auto& t : tokens_) {
      bool found = false;
      for (std::uint32_t p : c.parts)
        if (p != kNoText && set_.folded[p].find(t) != std::string::npos) found = true;
      if (!found) return false;
    }
    return true;
  }

  const CandidateSet& set_;
  const std::vector<std::string>& tokens_;
  std::uint64_t all_;
  std::vector<std::uint64_t> masks_;
};

struct Page {
  std::vector<std::string> ids;
  std::vector<std::string> session_ids;  // scenario sessions only
  std::uint64_t total = 0;
};

// The matches of one part of a kind's rows: how many, and the first of them (as many as the
// page could need from this part).
struct PartMatches {
  std::uint64_t total = 0;
  std::vector<std::size_t> first;
};

Page match_kind(const KindCandidates& rows, const TokenMasks& masks,
                std::optional<std::optional<std::uint32_t>> specialty, std::uint64_t offset,
                std::uint64_t limit) {
  Page page;
  // A speciality that no candidate has: nothing matches.
  if (specialty && !*specialty) return page;
  const std::size_t size = rows.texts.size();
  const std::uint64_t keep = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  const std::size_t parts = part_count(size, kRowsPerPart);
  std::vector<PartMatches> found(parts);
  run_in_parts(parts, [&](std::size_t part) {
    PartMatches& out = found[part];
    const std::size_t end = part_begin(part + 1, parts, size);
    for (std::size_t i = part_begin(part, parts, size); i < end; ++i) {
      const CandidateTexts& c = rows.texts[i];
      if (specialty && c.specialty != **specialty) continue;
      if (!masks.matches(c)) continue;
      if (out.total < keep) out.first.push_back(i);
      ++out.total;
    }
  });
  // The parts in the kind's order: the page starts `offset` matches in, wherever that falls.
  std::uint64_t skip = offset;
  for (const PartMatches& part : found) {
    page.total += part.total;
    if (skip >= part.first.size()) {
      skip -= std::min<std::uint64_t>(skip, part.total);
      continue;
    }
    for (auto i = std::size_t(skip); i < part.first.size() && page.ids.size() < limit; ++i) {
      page.ids.push_back(rows.rows[part.first[i]].id);
      page.session_ids.push_back(rows.rows[part.first[i]].session_id);
    }
    skip = 0;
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
  const auto tokens = home_search_tokens(q.query);
  const bool nothing_to_look_for = !q.specialty_id && tokens.empty();
  // The candidates being read since the opening are awaited outside the lock.
  if (!nothing_to_look_for) wait_for_home_search_candidates();
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  const std::shared_ptr<CatalogManager>& m = *guard;

  const std::uint64_t limit = q.limit ? std::max<std::uint64_t>(*q.limit, 1) : kDefaultLimit;
  const std::uint64_t offset = q.offset.value_or(0);

  std::shared_ptr<const CandidateSet> set;
  std::optional<TokenMasks> masks;  // the same for every kind
  json out = json::object();
  for (const KindName& k : kKinds) {
    if (q.kind && *q.kind != k.name) continue;
    if (nothing_to_look_for) {
      out[k.name] = empty_group();
      continue;
    }
    if (!set) {
      ZV_TRY(set, home_search_candidates(m));
    }
    std::optional<std::optional<std::uint32_t>> specialty;
    if (q.specialty_id) specialty = set->specialty_index(*q.specialty_id);
    if (!masks) masks.emplace(*set, tokens);
    Page page = match_kind(*set->kinds[int(k.kind)], *masks, specialty, offset, limit);
    json items = json::array();
    if (!page.ids.empty()) {
      ZV_TRY(items,
             home_search_page_records(m->conn, k.kind, q.specialty_id, dump_compact(json(page.ids)),
                                      dump_compact(json(page.session_ids))));
    }
    out[k.name] = json{{"items", std::move(items)}, {"total", page.total}};
  }
  if (out.empty()) return fail("Type de recherche inconnu : " + q.kind.value_or(""));
  return out;
}

}  // namespace zv::catalog
