/*
 * Reduces an order column to one 64-bit code and sorts candidates by those codes. read_order_value
 * makes the codes as rows are read, adding texts that are not dates to the kind's odd_order;
 * CandidateOrder later resolves them through that same list, so its entries must keep their
 * places.
 */
#include "home_search_order.h"

#include <string_view>

namespace zv::catalog {

namespace {

// Codes from 0 up are packed dates, -1 is NULL, and -2 or less names an odd_order entry: entry 3
// is stored as -5, and -2 - (-5) gives 3 back.
constexpr std::int64_t kNullValue = -1;
constexpr std::size_t kDateSize = 19;

constexpr char date_separator(std::size_t i) {
  return i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '\0';
}

// The 14 digits of a date at fixed places order as the text does.
std::int64_t pack_date(std::string_view t) {
  if (t.size() != kDateSize) return kNullValue;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < kDateSize; ++i) {
    if (const char sep = date_separator(i)) {
      if (t[i] != sep) return kNullValue;
    } else if (t[i] < '0' || t[i] > '9') {
      return kNullValue;
    } else {
      n = n * 10 + (t[i] - '0');
    }
  }
  return n;
}

std::string_view unpack_date(std::int64_t n, char (&out)[kDateSize]) {
  for (std::size_t i = kDateSize; i-- > 0;) {
    if (const char sep = date_separator(i)) {
      out[i] = sep;
    } else {
      out[i] = char('0' + n % 10);
      n /= 10;
    }
  }
  return {out, kDateSize};
}

// As SQLite's BINARY collation compares texts, NULL first.
int compare_values(std::int64_t a, std::int64_t b, const std::vector<std::string>& odd) {
  // Equal odd texts may have different codes, as odd_order keeps repeats; those reach the text
  // comparison below, which gives 0.
  if (a == b) return 0;
  if (a == kNullValue || b == kNullValue) return a == kNullValue ? -1 : 1;
  if (a >= 0 && b >= 0) return a < b ? -1 : 1;
  char da[kDateSize], db[kDateSize];
  const std::string_view ta =
      a >= 0 ? unpack_date(a, da) : std::string_view(odd[std::size_t(-2 - a)]);
  const std::string_view tb =
      b >= 0 ? unpack_date(b, db) : std::string_view(odd[std::size_t(-2 - b)]);
  const int c = ta.compare(tb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The session id's length finds the split, as that id may itself hold a colon: "a:b" in "a:b:c"
// skips 4 characters and leaves "c".
std::string_view scenario_id(const SearchCandidate& c) {
  return std::string_view(c.id).substr(std::min(c.id.size(), c.session_id.size() + 1));
}

}  // namespace

std::int64_t read_order_value(sqlite3_stmt* st, int col, KindCandidates& kind) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      return kNullValue;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      const std::string_view text(p ? p : "", std::size_t(sqlite3_column_bytes(st, col)));
      if (const std::int64_t packed = pack_date(text); packed != kNullValue) return packed;
      // Copied, because SQLite's buffer does not outlive the next step.
      kind.odd_order.emplace_back(text);
      return -2 - std::int64_t(kind.odd_order.size() - 1);
    }
    default:
      kind.ordered = false;
      return kNullValue;
  }
}

int order_values(HomeSearchKind kind) {
  switch (kind) {
    case HomeSearchKind::Sessions:
      return 2;
    case HomeSearchKind::Cases:
      return 0;
    case HomeSearchKind::Scenarios:
      break;
  }
  return 3;
}

CandidateOrder::CandidateOrder(const KindCandidates& kind, HomeSearchKind which)
    : kind_(kind), values_(order_values(which)), by_rowid_(which == HomeSearchKind::Sessions) {}

bool CandidateOrder::operator()(const SearchCandidate& a, const OrderKey& ka,
                                const SearchCandidate& b, const OrderKey& kb) const {
  // A greater value comes first, which also puts NULL last.
  for (int i = 0; i < values_; ++i)
    if (const int c = compare_values(ka.values[i], kb.values[i], kind_.odd_order)) return c > 0;
  if (by_rowid_) return ka.rowid < kb.rowid;
  // Whole ids would order differently: "a-b:x" sorts before "a:x", as '-' is below ':', yet
  // session "a" precedes "a-b".
  if (const int c = a.session_id.compare(b.session_id)) return c < 0;
  return scenario_id(a) < scenario_id(b);
}

}  // namespace zv::catalog
