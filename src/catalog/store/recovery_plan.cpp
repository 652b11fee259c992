// Names and targets of the recovery of originals. Nothing here touches a file.
#include <set>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/recovery.h"
#include "zelvio/core/utf8.h"

namespace zv::catalog {

namespace {

// Decodes the UTF-8 sequence at `i`; a byte that starts no valid sequence is taken alone.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  return decode_utf8_lead(s, i, Utf8Reading::continuation_checked).size;
}

char32_t decode(std::string_view seq) {
  return decode_utf8_lead(seq, 0, Utf8Reading::continuation_checked).code_point;
}

// The text split into UTF-8 sequences.
std::vector<std::string_view> sequences(std::string_view s) {
  // The pieces are views into `s` and must not outlive it.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// "inconnu" stands only for two absent names. Two present but empty names give " ", which
// sanitize_name later turns into its fallback.
std::string format_patient_name(const std::optional<std::string>& first,
                                const std::optional<std::string>& second) {
  if (first && second) return *first + " " + *second;
  if (first) return *first;
  if (second) return *second;
  return "inconnu";
}

// An empty text is blank too, as the loop finds nothing to reject.
bool is_blank(std::string_view text) {
  for (auto seq : sequences(text))
    if (!is_unicode_white_space(decode(seq))) return false;
  return true;
}

// The tag goes before the last dot: "a.tar.gz" with 2 gives "a.tar (2).gz". A leading dot starts
// no extension, so ".hidden" gives ".hidden (2)".
std::string suffixed_name(const std::string& name, unsigned n) {
  const auto dot = name.rfind('.');
  const std::string tag = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

// Keeps one entry per UTF-8 sequence, so trimming cannot cut a character in half. " a:b?. "
// becomes "a-b-": the colon and question mark turn into hyphens, then the outer spaces and the
// final dot go.
std::string sanitize_name(std::string_view name, std::string_view fallback) {
  std::vector<std::string> chars;
  for (auto seq : sequences(name)) {
    const char32_t c = decode(seq);
    // The size test comes first because char(c) keeps only the low byte: U+012A would otherwise
    // pass for '*' (0x2A).
    if (seq.size() == 1 && std::string_view("\"*/:<>?\\|").find(char(c)) != std::string_view::npos)
      chars.emplace_back("-");
    else if (c < 32 || (c >= 127 && c <= 159 && (seq.size() == 2 || c == 127)))
      chars.emplace_back(" ");
    else
      chars.emplace_back(seq);
  }
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_unicode_white_space(decode(chars[begin]))) ++begin;
  while (end > begin && is_unicode_white_space(decode(chars[end - 1]))) --end;
  while (end > begin && (chars[end - 1] == "." || chars[end - 1] == " ")) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += chars[i];
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

// Takes the first ten characters and turns them round: "2024-03-09T10:00" gives "09-03-2024". Only
// digits and hyphens are checked, not whether the day exists.
std::string date_folder_name(const std::optional<std::string>& captured_at) {
  if (!captured_at || captured_at->size() < 10) return "sans-date";
  const std::string_view d(captured_at->data(), 10);
  for (std::size_t i = 0; i < 10; ++i) {
    const bool hyphen = i == 4 || i == 7;
    if (hyphen ? d[i] != '-' : (d[i] < '0' || d[i] > '9')) return "sans-date";
  }
  return std::string(d.substr(8, 2)) + "-" + std::string(d.substr(5, 2)) + "-" +
         std::string(d.substr(0, 4));
}

std::vector<RecoverPlanEntry> build_recover_plan(const std::vector<RecoverRow>& rows,
                                                 const fs::path& root) {
  std::vector<RecoverPlanEntry> plan;
  std::set<std::string> seen_raw;
  std::set<std::string> taken;  // targets, case-folded: the destination may ignore case
  for (const auto& row : rows) {
    // Several rows may name one original; it is planned once, under the names of the first row.
    if (row.raw_path.empty() || !seen_raw.insert(row.raw_path).second) continue;
    auto source = resolve_inside_root(root, row.raw_path);
    if (!source) {
      // The refusal stays in the plan with its reason, so it counts in the total and
      // copy_recover_plan can log it as missing.
      plan.push_back({fs::path(), fs::path(), source.error()});
      continue;
    }
    const fs::path folder =
        fs::path(sanitize_name(format_patient_name(row.prenom, row.nom), "Patient sans nom")) /
        date_folder_name(row.captured_at);
    std::string base = source->filename().string();
    if (base.empty()) base = "photo";
    // The file's own name serves both when no original name is stored and when sanitizing leaves
    // nothing of it.
    const std::string name = sanitize_name(row.original_filename.value_or(base), base);
    fs::path dest = folder / name;
    // Two photos "IMG.cr2" and "img.CR2" of one patient and day collide once folded, so the second
    // becomes "img (2).CR2".
    for (unsigned n = 2; !taken.insert(fold_case(dest.string())).second; ++n)
      dest = folder / suffixed_name(name, n);
    // The target is relative; place() joins it to the destination folder.
    plan.push_back({*source, dest, {}});
  }
  return plan;
}

}  // namespace zv::catalog
