/*
 * Keeps an INI file as a list of UTF-8 lines and edits those lines, so comments, unknown keys and
 * the order of sections survive a load and a save. decode picks the encoding from the byte order
 * mark and encode writes the same one back. Reads and edits find their place through find_section,
 * section_header_name and parse_ini_pair; nothing is indexed, so each call scans again and a
 * position holds only until the next edit. Names are compared without regard to ASCII case, and
 * the first match wins.
 */
#include "ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "log.h"
#include "platform.h"
#include "text.h"

namespace zv::vdds {

namespace {

// Windows-1252 bytes 0x80 to 0x9F; the five the code page leaves undefined are the C1 controls.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::u32string decode_cp1252(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (char ch : in) {
    // Without the cast a byte from 0x80 up could be a negative char and turn into a huge value.
    const unsigned b = static_cast<unsigned char>(ch);
    // Byte 0x80 reads slot 0 and becomes U+20AC; bytes outside 0x80 to 0x9F equal their code
    // point, so 0xE9 is U+00E9. Every byte has a result, so decoding cannot fail.
    out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

std::string encode_cp1252(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    bool found = false;
    for (size_t i = 0; i < kCp1252High.size(); ++i) {
      if (kCp1252High[i] == c) {
        out.push_back(static_cast<char>(0x80 + i));
        found = true;
        break;
      }
    }
    // A character the code page lacks is written as a decimal reference: U+2192 becomes "&#8594;".
    // decode_cp1252 does not turn it back.
    if (!found) out += "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
  }
  return out;
}

std::u32string decode_utf16(std::string_view in, bool big_endian) {
  std::u32string out;
  out.reserve(in.size() / 2);
  // The high surrogate waiting for its partner, or 0 when there is none.
  char32_t lead = 0;
  size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    const unsigned a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    const char32_t unit = big_endian ? (a << 8 | b) : (b << 8 | a);
    if (lead != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Joins a pair: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out.push_back(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        continue;
      }
      // The waiting surrogate had no partner. It is replaced, and the current unit still goes
      // through the tests below, so it is not lost.
      out.push_back(0xFFFD);
      lead = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(unit);
    }
  }
  // Input that ends on a lone high surrogate or an odd byte gets one replacement character, even
  // when both happen.
  if (lead != 0 || i < in.size()) out.push_back(0xFFFD);
  return out;
}

void put_unit(std::string& out, char32_t unit, bool big_endian) {
  const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
  out.push_back(big_endian ? hi : lo);
  out.push_back(big_endian ? lo : hi);
}

std::string encode_utf16(std::u32string_view text, bool big_endian) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  // The byte order mark comes from here, so encode must not add one for UTF-16; for UTF-8 it does
  // so itself.
  put_unit(out, 0xFEFF, big_endian);
  for (char32_t c : text) {
    if (c >= 0x10000) {
      // Splits what decode_utf16 joins: 0x1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D and
      // 0xDC00 + 0x200.
      put_unit(out, 0xD800 + ((c - 0x10000) >> 10), big_endian);
      put_unit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), big_endian);
    } else {
      put_unit(out, c, big_endian);
    }
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Replaces the file name's extension by "zelvio.tmp" (a name without one gets it added).
fs::path temporary_path(const fs::path& path) {
  // Staying in the same folder keeps the later rename within one file system. "push.ini" gives
  // "push.zelvio.tmp".
  fs::path tmp = path;
  tmp.replace_extension("zelvio.tmp");
  return tmp;
}

bool is_header(std::string_view line) { return section_header_name(line).has_value(); }

}  // namespace

std::optional<std::string> section_header_name(std::string_view line) {
  // Most lines are not headers: tell them without trimming when they start plainly.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
  // A first byte of 0x80 or more is not ruled out here, since it may begin a space that trim
  // knows; the full test below decides.
  if (i == line.size() || (line[i] != '[' && static_cast<unsigned char>(line[i]) < 0x80))
    return std::nullopt;
  const std::string t = trim(line);
  // The closing bracket must be the last character, so "[A] ; note" is no header. "[ MMO1 ]" gives
  // "MMO1", and "[]" gives an empty name rather than nothing.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  return trim(std::string_view(t).substr(1, t.size() - 2));
}

std::optional<std::pair<std::string, std::string>> parse_ini_pair(std::string_view line) {
  const std::string t = trim(line);
  if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return std::nullopt;
  // Splits at the first equals sign, so "ERRORTEXT=a=b" keeps "a=b" as its value.
  const size_t eq = t.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return std::make_pair(trim(std::string_view(t).substr(0, eq)),
                        trim(std::string_view(t).substr(eq + 1)));
}

IniFile IniFile::decode(std::string_view bytes) {
  IniFile doc;
  std::u32string text;
  if (bytes.size() >= 3 && starts_with(bytes, "\xEF\xBB\xBF")) {
    doc.encoding = IniEncoding::Utf8;
    text = decode_utf8(bytes.substr(3));
  } else if (bytes.size() >= 2 && starts_with(bytes, "\xFF\xFE")) {
    doc.encoding = IniEncoding::Utf16Le;
    text = decode_utf16(bytes.substr(2), false);
  } else if (bytes.size() >= 2 && starts_with(bytes, "\xFE\xFF")) {
    doc.encoding = IniEncoding::Utf16Be;
    text = decode_utf16(bytes.substr(2), true);
  } else {
    // Without a mark the bytes are read as Windows-1252, even if they would also be valid UTF-8,
    // and the encoding keeps its default.
    text = decode_cp1252(bytes);
  }
  const std::string utf8 = encode_utf8(text);
  size_t start = 0;
  // A final line feed ends the last line without opening another: "a\n" gives one line, "a\n\n"
  // gives "a" and an empty one. Carriage returns before the line feed are dropped.
  while (start < utf8.size()) {
    size_t lf = utf8.find('\n', start);
    const size_t end = lf == std::string::npos ? utf8.size() : lf;
    size_t stop = end;
    while (stop > start && utf8[stop - 1] == '\r') --stop;
    doc.lines.emplace_back(utf8, start, stop - start);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return doc;
}

Result<IniFile> IniFile::load(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  // Only the read can fail; decode accepts any bytes.
  return decode(*bytes);
}

std::string IniFile::encode() const {
  std::string text;
  // Each line ends in CR LF, the last one included, so a file that came with bare line feeds
  // changes its line ends on saving.
  for (const auto& l : lines) {
    text += l;
    text += "\r\n";
  }
  if (lines.empty()) text = "\r\n";
  switch (encoding) {
    case IniEncoding::Utf8:
      return "\xEF\xBB\xBF" + text;
    case IniEncoding::Utf16Le:
      return encode_utf16(decode_utf8(text), false);
    case IniEncoding::Utf16Be:
      return encode_utf16(decode_utf8(text), true);
    case IniEncoding::Windows1252:
      break;
  }
  return encode_cp1252(decode_utf8(text));
}

// Also used by save, both for its temporary file and as its fallback.
Status IniFile::write_in_place(const fs::path& path, int* err) const {
  return write_file(path, encode(), 0644, err);
}

// Writes a temporary file and renames it over the target, so a reader finds either the old content
// or the new one. If that fails, for example in a folder where no file can be created, the target
// is written directly and that result is returned.
Status IniFile::save(const fs::path& path) const {
  const fs::path tmp = temporary_path(path);
  Status step = write_in_place(tmp);
  if (step) {
    // The replacement keeps the mode of the file it replaces.
    struct stat st {};
    // Done before the rename, so the new file does not appear under its final name with another
    // mode. The mask drops the file type from st_mode; with no target yet, the mode stays as
    // written.
    if (::stat(path.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
    if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
    // errno is turned into text here because the unlink below may change it.
    step = fail(errno_text(errno));
  }
  ::unlink(tmp.c_str());
  write_vdds_log_line("warn",
                      "écriture atomique impossible (" + step.error() + "), écriture en place");
  return write_in_place(path);
}

// Returns the header's index and the index just past the section: for "[A]", "x=1", "", "[B]",
// section A is 0 and 3. Blank lines before the next header belong to the section, and a second
// section of the same name is not reached.
std::optional<std::pair<size_t, size_t>> IniFile::find_section(std::string_view name) const {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto h = section_header_name(lines[i]);
    if (!h || !ascii_ieq(*h, name)) continue;
    size_t end = i + 1;
    while (end < lines.size() && !is_header(lines[end])) ++end;
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

// Nothing means that the section or key is absent; a key with no value gives an empty string.
std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
  auto s = find_section(section);
  if (!s) return std::nullopt;
  for (size_t i = s->first + 1; i < s->second; ++i) {
    auto kv = parse_ini_pair(lines[i]);
    if (kv && ascii_ieq(kv->first, key)) return kv->second;
  }
  return std::nullopt;
}

// Unlike get, this keeps repeated keys, in file order; a caller that wants the first must drop the
// rest itself.
std::vector<std::pair<std::string, std::string>> IniFile::entries(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto s = find_section(section);
  if (!s) return out;
  for (size_t i = s->first + 1; i < s->second; ++i) {
    if (auto kv = parse_ini_pair(lines[i])) out.push_back(std::move(*kv));
  }
  return out;
}

void IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += value;
  auto s = find_section(section);
  if (!s) {
    // Separates the new section by a blank line, unless the file is empty or already ends in one.
    if (!lines.empty() && !is_blank(lines.back())) lines.emplace_back();
    std::string header = "[";
    header.append(section).append("]");
    lines.push_back(std::move(header));
    lines.push_back(std::move(line));
    return;
  }
  // Starts at the header so that a section without keys gets its first one right below it. In
  // "[A]", "x=1", "", "[B]" a new key goes in at index 2, before the blank line.
  size_t last_non_blank = s->first;
  for (size_t i = s->first + 1; i < s->second; ++i) {
    auto kv = parse_ini_pair(lines[i]);
    if (kv && ascii_ieq(kv->first, key)) {
      lines[i] = std::move(line);
      return;
    }
    if (!is_blank(lines[i])) last_non_blank = i;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_non_blank + 1), std::move(line));
}

// Does not check whether the section exists. Callers must know that it is absent, since
// find_section would keep returning the earlier one.
void IniFile::append_section(std::string_view name,
                             const std::vector<std::pair<std::string, std::string>>& entries) {
  if (!lines.empty() && !is_blank(lines.back())) lines.emplace_back();
  std::string header = "[";
  header.append(name).append("]");
  lines.push_back(std::move(header));
  for (const auto& [key, value] : entries) lines.push_back(key + "=" + value);
}

bool IniFile::remove_key(std::string_view section, std::string_view key) {
  auto s = find_section(section);
  if (!s) return false;
  for (size_t i = s->first + 1; i < s->second; ++i) {
    auto kv = parse_ini_pair(lines[i]);
    if (kv && ascii_ieq(kv->first, key)) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

bool IniFile::remove_section(std::string_view name) {
  auto s = find_section(name);
  if (!s) return false;
  auto [start, end] = *s;
  while (end > start + 1 && is_blank(lines[end - 1])) --end;
  // Takes the blank lines after the section and leaves those before it as the separator: removing
  // B from "[A]", "", "[B]", "y=1", "", "[C]" leaves "[A]", "", "[C]". A section at the top has
  // nothing before it, so the blank lines after it stay.
  if (start > 0) {
    while (end < lines.size() && is_blank(lines[end])) ++end;
  }
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start),
              lines.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

void set_answer_keys(IniFile& file, std::string_view section, int level,
                     const std::optional<std::string>& text) {
  file.set(section, "ERRORLEVEL", std::to_string(level));
  if (text) file.set(section, "ERRORTEXT", *text);
  // Removing READY first makes the set below insert it after the section's other keys instead of
  // changing it where it stood. A reader that meets READY=1 has then passed the level and text.
  file.remove_key(section, "READY");
  file.set(section, "READY", "1");
}

// A list of what may be shown: a key that is not on it is masked, so a newly added key stays
// hidden in the summary until it is listed here.
static bool shown_in_summary(const std::string& key) {
  static const char* const kShown[] = {
      "ACTIVATE",    "BVS",         "COLORTYPE", "COUNT",    "DATE",   "ERRORLEVEL", "ERRORTEXT",
      "EXT",         "FROMPVS",     "INFO",      "MAKEMMOS", "NEW",    "PATID",      "PATSHOWNR",
      "PRXNR",       "PVS",         "PVSIMP",    "READY",    "SELECT", "STAGES",     "THUMBNAILS",
      "THUMBNAILSX", "THUMBNAILSY", "TIME",      "TYPE",     "TYPENR", "VERSION"};
  const std::string up = ascii_upper(key);
  // Covers the numbered keys as well, such as MMOID12.
  if (starts_with(up, "MMOID")) return true;
  for (const char* k : kShown) {
    if (up == k) return true;
  }
  return false;
}

// Gives one line per section, for example "[PATID] PATID=12 | READY=0"; blank lines and comments
// are left out.
std::string IniFile::summary() const {
  std::string out;
  bool first_entry = true, seen_header = false;
  for (const auto& line : lines) {
    if (auto h = section_header_name(line)) {
      if (seen_header) out += '\n';
      seen_header = true;
      out += "[" + *h + "]";
      first_entry = true;
    } else if (auto kv = parse_ini_pair(line)) {
      out += first_entry ? " " : " | ";
      first_entry = false;
      out += kv->first + "=";
      // An empty value is shown as empty even for a masked key, so it can be told from a hidden
      // one.
      out += kv->second.empty() || shown_in_summary(kv->first) ? kv->second : "***";
    }
  }
  return out;
}

}  // namespace zv::vdds
