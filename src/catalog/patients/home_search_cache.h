// The home search's candidates, read once and kept folded in memory for as long as the
// catalogue does not change, so that each keystroke only matches in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "home_search_records.h"
#include "zelvio/catalog/catalog_manager.h"

namespace zv::catalog {

inline constexpr std::uint32_t kNoText = UINT32_MAX;

struct SearchCandidate {
  std::string id;
  std::string session_id;             // scenario sessions: the session of the pair
  std::uint32_t specialty = kNoText;  // index into specialities, none for NULL
  std::uint32_t parts[3] = {kNoText, kNoText, kNoText};  // folded label, nom, prenom
};

struct KindCandidates {
  std::vector<SearchCandidate> rows;  // in the kind's order, every speciality included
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
// data_version), the kinds that read a row and column written on this one (names, titles,
// dates, specialities, the scenario filing of photos, trashing) otherwise. The caller holds the
// catalogue lock; a database error is answered as is.
Result<std::shared_ptr<const CandidateSet>> home_search_candidates(
    const std::shared_ptr<CatalogManager>& m);

// Starts reading the candidates of a catalogue just opened, on a read connection of its own and
// a thread of its own, so that the first search finds them read (or waits for the rest of the
// reading) and nothing waits on the catalogue lock meanwhile. Watches the manager's connection
// first; the writes after that are caught as above. Does nothing on a catalogue without WAL.
// Called before the manager is installed (the catalogue's open hook).
void start_home_search_candidates(const std::shared_ptr<CatalogManager>& m);

// Returns once no reading started at an opening is under way. Call without the catalogue lock.
void wait_for_home_search_candidates();

// How many times the candidates were read since the start.
std::uint64_t home_search_candidate_builds();

}  // namespace zv::catalog
