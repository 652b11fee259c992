// INI documents as the practice software writes them: an ordered list of lines, looked up and
// changed without disturbing the lines no operation touches. Names match ASCII-case-
// insensitively; the first of several sections or keys of one name wins; values are trimmed
// and otherwise literal (quotes and comments stay).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace zv::vdds {

namespace fs = std::filesystem;

// How a file was read, and so how it is written back: a file read with a byte-order mark keeps
// its encoding and mark; files read without one, and new documents, are Windows-1252 with
// decimal character references for what that code page cannot hold.
enum class IniEncoding { Windows1252, Utf8, Utf16Le, Utf16Be };

struct IniFile {
  std::vector<std::string> lines;  // UTF-8, without line ends
  IniEncoding encoding = IniEncoding::Windows1252;

  // Fails only when the file cannot be read (the system's error text); malformed bytes read as
  // U+FFFD.
  static Result<IniFile> load(const fs::path& path);
  static IniFile decode(std::string_view bytes);
  // Every line followed by CR LF, in the document's encoding.
  std::string encode() const;

  // Through "<stem>.zelvio.tmp" and a rename; when that fails, one warning and a write in place,
  // whose error is the result.
  Status save(const fs::path& path) const;
  // Creates or truncates the file and writes it; on failure *err (when given) holds the errno.
  Status write_in_place(const fs::path& path, int* err = nullptr) const;

  // The header line's index and the index just past the section's last line.
  std::optional<std::pair<size_t, size_t>> find_section(std::string_view name) const;
  bool has_section(std::string_view name) const { return find_section(name).has_value(); }
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> entries(std::string_view section) const;
  void set(std::string_view section, std::string_view key, std::string_view value);
  // The lines set() gives a section that is not there yet, key by key, in one pass.
  void append_section(std::string_view name,
                      const std::vector<std::pair<std::string, std::string>>& entries);
  bool remove_key(std::string_view section, std::string_view key);
  bool remove_section(std::string_view name);
  // One line per section for the log, values hidden but for a fixed list of keys.
  std::string summary() const;
};

// The answer of an exchange: ERRORLEVEL, ERRORTEXT when there is one, and READY=1 moved to the
// section's last key line.
void set_answer_keys(IniFile& file, std::string_view section, int level,
                     const std::optional<std::string>& text);

// A key line's trimmed key and value, or none for any other line.
std::optional<std::pair<std::string, std::string>> parse_ini_pair(std::string_view line);
// The trimmed name of a section header line, or none.
std::optional<std::string> section_header_name(std::string_view line);

}  // namespace zv::vdds
