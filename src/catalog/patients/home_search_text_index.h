// The home search's texts, each distinct one stored once: an index over a list of texts, and
// the builder that folds and places the texts and specialities of a candidate set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "home_search_cache.h"
#include "zelvio/catalog/patients/text_folding.h"

namespace zv::catalog {

inline bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Index = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// Where each distinct text of a list is, by open addressing over the list itself: a table of
// hashes and places, with no node or copy of the text per entry (tens of thousands of names
// go in at each opening).
class TextIndex {
 public:
  // The place in `texts` of the text equal to `text`, or kNoText.
  std::uint32_t find(std::string_view text, const std::vector<std::string>& texts) const {
    if (table_.empty()) return kNoText;
    const std::uint32_t h = hash(text);
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const Entry& e = table_[i];
      if (e.place == kNoText) return kNoText;
      if (e.hash == h && texts[e.place] == text) return e.place;
    }
  }
  // Indexes `texts[place]` unless an equal text is indexed already; answers the place of the
  // text indexed.
  std::uint32_t add(std::uint32_t place, const std::vector<std::string>& texts) {
    if (2 * (size_ + 1) > table_.size()) grow();
    const std::string_view text = texts[place];
    const std::uint32_t h = hash(text);
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      Entry& e = table_[i];
      if (e.place == kNoText) {
        e = {h, place};
        ++size_;
        return place;
      }
      if (e.hash == h && texts[e.place] == text) return e.place;
    }
  }

 private:
  struct Entry {
    std::uint32_t hash = 0;
    std::uint32_t place = kNoText;
  };
  static std::uint32_t hash(std::string_view s) {
    return std::uint32_t(std::hash<std::string_view>{}(s));
  }
  std::size_t mask() const { return table_.size() - 1; }
  void grow() {
    std::vector<Entry> old(std::max<std::size_t>(64, 2 * table_.size()));
    old.swap(table_);
    for (const Entry& e : old) {
      if (e.place == kNoText) continue;
      std::size_t i = e.hash & mask();
      while (table_[i].place != kNoText) i = (i + 1) & mask();
      table_[i] = e;
    }
  }

  std::vector<Entry> table_;  // a power of two long, at most half full
  std::size_t size_ = 0;
};

class Builder {
 public:
  // Texts and specialities already in the set keep their places.
  // Without `index_texts`, a text already in the set is added again when met (until
  // index_texts() is called): for a few rows, cheaper than indexing every text.
  explicit Builder(CandidateSet& set, bool index_texts = true) : set_(set) {
    if (index_texts) this->index_texts();
    for (std::uint32_t i = 0; i < set_.specialities.size(); ++i)
      specialities_.emplace(set_.specialities[i], i);
  }

  void index_texts() {
    for (; indexed_ < set_.folded.size(); ++indexed_) by_folded_.add(indexed_, set_.folded);
  }

  // Texts repeat (a patient's names on each session, common titles): each distinct one is
  // stored once, and folded once unless plain ASCII, which folds faster than it is looked up.
  std::uint32_t folded(std::string_view raw) {
    if (last_slot_ != kNoText && raw == last_raw_) return last_slot_;  // the same title again
    std::uint32_t slot;
    if (plain_ascii(raw)) {
      slot = folded_text(fold_name(raw));
    } else if (auto it = by_raw_.find(raw); it != by_raw_.end()) {
      slot = it->second;
    } else {
      slot = folded_text(fold_name(raw));
      by_raw_.emplace(std::string(raw), slot);
    }
    last_raw_.assign(raw);
    last_slot_ = slot;
    return slot;
  }
  // A text folded elsewhere.
  std::uint32_t folded_text(std::string f) {
    if (const std::uint32_t found = by_folded_.find(f, set_.folded); found != kNoText) return found;
    const auto slot = std::uint32_t(set_.folded.size());
    set_.folded.push_back(std::move(f));
    return by_folded_.add(slot, set_.folded);
  }
  std::uint32_t specialty(std::string_view id) {
    if (auto it = specialities_.find(id); it != specialities_.end()) return it->second;
    const auto slot = std::uint32_t(set_.specialities.size());
    specialities_.emplace(std::string(id), slot);
    set_.specialities.emplace_back(id);
    return slot;
  }

 private:
  CandidateSet& set_;
  std::uint32_t indexed_ = 0;  // texts of the set before this one are in by_folded_
  TextIndex by_folded_;
  Index by_raw_, specialities_;
  std::string last_raw_;
  std::uint32_t last_slot_ = kNoText;
};

}  // namespace zv::catalog
