/*
 * Registers the program with the Linux desktop as the handler of its URL scheme.
 * install_desktop_entry() writes an application entry under the user's data folder, then edits
 * mimeapps.list under the config folder to name that entry as default. Both texts are built in
 * memory and compared with what is on disk, so a repeated call with nothing changed writes nothing
 * and returns false.
 */
#include "zelvio/host/desktop_entry.h"

#include <fstream>
#include <sstream>

#include "zelvio/core/files.h"
#include "zelvio/host/paths.h"

namespace zv::host {
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces `p` whole, never leaving it half-written.
Status write_file(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail(p.parent_path().string() + ": " + ec.message());
  if (auto w = write_file_atomically(p, text); !w) return fail(p.string() + ": " + w.error());
  return {};
}

}  // namespace

// Escapes in two layers: first the quoting rules of Exec arguments, then those of string values in
// the entry file. For a$b the first pass gives "a\$b" with its quotes, and the second doubles the
// backslash: "a\\$b".
std::string desktop_exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string exec;
  if (quote) exec += '"';
  for (char c : arg) {
    // A lone % would be read as a field code, such as the %u that desktop_entry_text() appends for
    // the URL.
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  // The Exec value is itself a string value of the entry file.
  std::string value;
  for (char c : exec) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else if (c == '\t')
      value += "\\t";
    else if (c == '\r')
      value += "\\r";
    else
      value += c;
  }
  return value;
}

std::string desktop_entry_text(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zelvio\n"
         "Exec=" +
         desktop_exec_argument(program.string()) +
         " %u\n"
         "Terminal=false\n"
         "StartupNotify=true\n"
         "MimeType=" +
         std::string(kSchemeHandlerType) + ";\n";
}

// Copies the list line by line and changes only the entry for `type` in [Default Applications];
// the same key in other sections stays. Each copied line ends in a newline, even if the last one
// had none.
std::string with_default_handler(std::string_view mimeapps, std::string_view type,
                                 std::string_view entry) {
  const std::string line = std::string(type) + "=" + std::string(entry);
  std::string out;
  bool in_defaults = false, seen_section = false, written = false;
  std::string_view rest = mimeapps;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!l.empty() && l.front() == '[') {
      // The section ends here without the key, so the line is added before the next header.
      if (in_defaults && !written) {
        out += line + "\n";
        written = true;
      }
      in_defaults = l == "[Default Applications]";
      seen_section = seen_section || in_defaults;
    } else if (in_defaults) {
      auto eq = l.find('=');
      if (eq != std::string_view::npos && l.substr(0, eq) == type) {
        // The first match is replaced in place and later duplicates are dropped, leaving one
        // default for the type.
        if (!written) out += line + "\n";
        written = true;
        continue;
      }
    }
    out += l;
    out += '\n';
  }
  if (in_defaults && !written) {
    out += line + "\n";
    written = true;
  }
  // With no such section, one is appended, after a blank line unless the text was empty.
  if (!seen_section)
    out += std::string(out.empty() ? "" : "\n") + "[Default Applications]\n" + line + "\n";
  return out;
}

Result<bool> install_desktop_entry(const fs::path& program) {
  ZV_TRY(auto data, local_app_data_dir());
  ZV_TRY(auto config, roaming_app_data_dir());
  bool wrote = false;
  const fs::path entry = data / "applications" / kDesktopEntryName;
  const std::string text = desktop_entry_text(program);
  // A missing file reads as empty text, so it differs and gets written.
  if (read_file(entry) != text) {
    ZV_TRY_VOID(write_file(entry, text));
    wrote = true;
  }
  const fs::path mimeapps = config / "mimeapps.list";
  const std::string old = read_file(mimeapps);
  const std::string updated = with_default_handler(old, kSchemeHandlerType, kDesktopEntryName);
  if (updated != old) {
    ZV_TRY_VOID(write_file(mimeapps, updated));
    wrote = true;
  }
  return wrote;
}

}  // namespace zv::host
