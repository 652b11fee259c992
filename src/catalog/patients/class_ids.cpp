// The stored forms of classes: labels and the class lists of sessions.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "zelvio/catalog/patients/classes.h"
#include "zelvio/catalog/patients/text_folding.h"

namespace zv::catalog {

namespace {

// Trimmed entries, empty ones and repeats dropped, first occurrences in order.
template <class Each>
std::vector<std::string> distinct_trimmed(Each&& each) {
  // The source is passed as a walk that calls back per entry, so a vector and a JSON array share
  // these rules. Entries are copied when kept, so a view need only live through its callback.
  std::vector<std::string> out;
  each([&out](std::string_view raw) {
    const std::string_view t = trim_unicode(raw);
    if (t.empty()) return;
    for (const auto& kept : out)
      if (kept == t) return;
    out.emplace_back(t);
  });
  return out;
}

}  // namespace

Result<std::string> normalize_class_label(std::string_view label) {
  std::string out;
  std::string word;
  const auto* s = reinterpret_cast<const uint8_t*>(label.data());
  const auto n = int32_t(label.size());
  int32_t i = 0;
  // The space is added before a word and only after an earlier one, so runs of white space become
  // one and the ends get none: "  A \t B " gives "A B".
  auto end_word = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT yields a negative value for malformed bytes; they are kept as part of the word.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
      end_word();
    else
      word.append(label.substr(std::size_t(start), std::size_t(i - start)));
  }
  end_word();
  if (out.empty()) return fail("Le nom de la classe ne peut pas être vide");
  // The limit applies after the spaces are collapsed, so surplus ones do not count.
  if (utf8_length(out) > kMaxClassLabelLength)
    return fail("Nom de classe trop long (" + std::to_string(kMaxClassLabelLength) +
                " caractères au plus)");
  return out;
}

// No usable id gives none rather than "[]", which the session update binds as NULL.
std::optional<std::string> encode_class_ids(const std::vector<std::string>& ids) {
  auto kept = distinct_trimmed([&](auto take) {
    for (const auto& id : ids) take(id);
  });
  if (kept.empty()) return std::nullopt;
  return dump_compact(json(kept));
}

std::vector<std::string> parse_class_ids(const std::optional<std::string>& stored) {
  if (!stored || trim_unicode(*stored).empty()) return {};
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return {};
  return distinct_trimmed([&](auto take) {
    for (const auto& e : *parsed)
      if (e.is_string()) take(e.get_ref<const std::string&>());
  });
}

}  // namespace zv::catalog
