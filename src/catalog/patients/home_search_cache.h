// The home search's candidates, read once and kept folded in memory for as long as the
// catalogue does not change, so that each keystroke only matches in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home_search_records.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {

inline constexpr std::uint32_t kNoText = UINT32_MAX;

struct SearchCandidate {
  std::string id;
  std::string session_id;  // scenario sessions: the session of the pair
};

// What a search tests of a row, kept apart from the identifiers so that matching walks 16
// bytes a row instead of the whole candidate.
struct CandidateTexts {
  std::uint32_t specialty = kNoText;                     // index into specialities, none for NULL
  std::uint32_t parts[3] = {kNoText, kNoText, kNoText};  // folded label, nom, prenom
};

// Where a full reading puts a session or scenario session: the values the kind is ordered by
// (see home_search_order.h) and the session's rowid, which breaks ties between sessions and
// names the session a write touched. Apart from the rows, which the matching alone reads.
struct OrderKey {
  std::int64_t values[3] = {0, 0, 0};
  std::int64_t rowid = 0;
};

struct KindCandidates {
  std::vector<SearchCandidate> rows;   // in the kind's order, every speciality included
  std::vector<CandidateTexts> texts;   // one per row
  std::vector<OrderKey> keys;          // one per row, none for the cases
  std::vector<std::string> odd_order;  // order values that are not plain dates
  bool ordered = true;  // every order value is a text or NULL: rows can be put in place
};

struct CandidateSet {
  std::vector<std::string> folded;        // distinct folded texts
  std::vector<std::string> specialities;  // distinct speciality ids
  // By HomeSearchKind; a kind whose rows did not change is shared with the set before.
  std::shared_ptr<const KindCandidates> kinds[3];

  std::optional<std::uint32_t> specialty_index(const std::string& id) const;
};

// The candidates of the open catalogue, read again when what they are made of may have
// changed since they were read: all of them after a commit on another connection (PRAGMA
// data_version); after writes on this one to a row and column they read (names, titles, dates,
// specialities, the scenario filing of photos, trashing), the rows of the sessions written (or
// whose patient or photos were) are read again and put in their places, a kind whose other
// tables were written is read whole. The caller holds the catalogue lock; a database error is
// answered as is.
Result<std::shared_ptr<const CandidateSet>> home_search_candidates(
    const std::shared_ptr<CatalogManager>& m);

// Starts reading the candidates of a catalogue just opened, on read connections and threads of
// its own (the sessions of a large catalogue in pieces, see RangeSplit), so that the first
// search finds them read (or waits for the rest of the reading) and nothing waits on the
// catalogue lock meanwhile. Watches the manager's connection
// first; the writes after that are caught as above. Does nothing on a catalogue without WAL.
// Called before the manager is installed (the catalogue's open hook).
void start_home_search_candidates(const std::shared_ptr<CatalogManager>& m);

// Returns once no reading started at an opening is under way. Call without the catalogue lock.
void wait_for_home_search_candidates();

// How many times the candidates were read since the start (in full or in part), and how many
// times a kind was brought up to date by reading again only the sessions written.
std::uint64_t home_search_candidate_builds();
std::uint64_t home_search_candidate_updates();

// Every candidate read afresh on `db`, outside any cache (what the cache must equal).
Result<std::shared_ptr<const CandidateSet>> read_home_search_candidates(sql::Db& db);

// How the reading at an opening splits the sessions: one reader, on a connection and a thread
// of its own, per so many rowids, at most so many readers; they share a few pieces of rowids
// each, taken by whichever is free, and the reader of the patients' names, cases and scenario
// sessions takes pieces too once done.
struct RangeSplit {
  std::int64_t sessions_per_range = 10'000;
  int most_ranges = int(std::thread::hardware_concurrency() / 2);
};

// Calls fn(0) ... fn(parts - 1) spread over a few threads kept for the home search and the
// calling thread; returns once every call has returned.
void run_in_parts(std::size_t parts, const std::function<void(std::size_t)>& fn);

// How many parts [0, size) is cut into, each of at least `least` items and at most one per
// thread run_in_parts uses; and where a part begins.
std::size_t part_count(std::size_t size, std::size_t least);
inline std::size_t part_begin(std::size_t part, std::size_t parts, std::size_t size) {
  return size / parts * part + std::min(part, size % parts);
}

// The reading made at an opening, on connections of its own to the catalogue file `db_path`.
Result<std::shared_ptr<const CandidateSet>> read_home_search_candidates_in_ranges(
    const fs::path& db_path, const RangeSplit& split);

}  // namespace zv::catalog
