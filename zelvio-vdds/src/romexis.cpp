/*
 * Turns the command line of a Romexis call into an import request to the application. The words
 * are read into a RomexisArgs, its three path fields are expanded into one list of image files
 * without duplicates, and those files are copied into the inbox. Only then is the application made
 * ready and sent the paths of the copies. The first step that fails ends the chain;
 * forward_romexis_image logs the outcome, shows a failure to the user and returns the exit code.
 */
#include "romexis.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "bridge.h"
#include "launch.h"
#include "log.h"
#include "platform.h"
#include "result.h"
#include "text.h"

namespace zv::vdds {

namespace {

constexpr auto kImportTimeout = std::chrono::seconds(300);
constexpr const char* kZenity = "/usr/bin/zenity";
constexpr const char* kBoxHead = "La radio n'a pas pu être envoyée à Zelvio.";

// Removes every leading and trailing quote, paired or not. For a text made only of quotes the
// second loop stops at b, so the result is empty.
std::string strip_quotes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return std::string(s.substr(b, e - b));
}

// Touches A to Z only and leaves every other byte alone, so UTF-8 sequences come through intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// "/" and "\" both separate; empty and "." components do not count.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t cut = path.find_first_of("/\\", from);
    // At the last component cut is npos; cut - from is then still at least the remaining length,
    // and substr stops at the end of the text.
    std::string part = path.substr(from, cut - from);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    if (cut == std::string::npos) return out;
    from = cut + 1;
  }
}

// The extension after the name's last ".", none for a name without one or starting with it.
std::optional<std::string> extension_of(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Uses a zenity window when a display is announced and the program is executable, and waits until
// it is closed. Without a display, or when the start fails, the same text goes to standard error.
void show_failure(const std::string& text) {
  const std::string body = std::string(kBoxHead) + "\n\n" + text;
  const bool display = !env_text("DISPLAY").value_or("").empty() ||
                       !env_text("WAYLAND_DISPLAY").value_or("").empty();
  if (display && ::access(kZenity, X_OK) == 0) {
    auto pid =
        spawn_program(kZenity, {"--warning", "--no-markup", "--title", "Zelvio", "--text", body});
    if (pid) {
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
  }
  const std::string line = body + "\n";
  if (::write(2, line.data(), line.size()) < 0) return;
}

// Relies on names with a "." past their first character, which add_romexis_candidate ensures, to
// cut stem from extension: "Scan 1.TIF" becomes "romexis-Scan_1.tif". The returned paths follow
// the order of the candidates.
Result<std::vector<std::string>> copy_into_inbox(const std::vector<fs::path>& candidates) {
  auto base = app_local_data_dir();
  if (!base) return fail("LOCALAPPDATA absent");
  const fs::path inbox = *base / "romexis-inbox";
  if (Status s = make_private_dirs(inbox); !s)
    return fail("création " + display(inbox.string()) + " : " + s.error());
  std::vector<std::string> handed;
  std::set<std::string> used;
  for (const fs::path& src : candidates) {
    const std::string name = src.filename().string();
    const size_t dot = name.rfind('.');
    std::string stem = "romexis-", ext = ".";
    stem += sanitize_inbox_stem(name.substr(0, dot));
    ext += lower_ascii(name.substr(dot + 1));
    // Two X-rays of one name from two folders, or from two hand-offs, are both kept.
    for (unsigned k = 1;; ++k) {
      std::string file = stem;
      if (k > 1) file.append("-").append(std::to_string(k));
      file += ext;
      // Names already tried in this call are skipped without touching the disk: with a.tif and
      // a-2.tif taken, another a.tif ends as a-3.tif.
      if (!used.insert(file).second) continue;
      const fs::path dst = inbox / file;
      std::error_code ec;
      fs::copy_file(src, dst, fs::copy_options::none, ec);
      // copy_options::none refuses to overwrite, so a file left by an earlier hand-off only moves
      // k on; any other error ends the hand-off.
      if (ec == std::errc::file_exists) continue;
      if (ec) return fail("copie de " + display(src.string()) + " : " + ec.message());
      handed.push_back(display(dst.string()));
      break;
    }
  }
  return handed;
}

// The order matters: without an image the application is not even started, and the request is
// built only once the copies exist.
Result<std::string> hand_off(const RomexisArgs& a) {
  const auto candidates = gather_romexis_candidates(a);
  if (candidates.empty())
    return fail("Romexis n'a transmis aucune image (vérifier « %O » dans la ligne de commande).");
  auto files = copy_into_inbox(candidates);
  if (!files) return fail(files.error());
  auto info = ensure_app_ready();
  if (!info) return fail(info.error());
  ImportRequest req{a.naissance, a.ext, std::move(files).value(), a.rid};
  auto answer = post_romexis_import(*info, "/romexis/import", req, kImportTimeout);
  if (!answer) return fail(answer.error());
  if (answer->status == "imported" || answer->status == "already")
    return answer->status + " : " + std::to_string(answer->imported) + " importée(s), " +
           std::to_string(answer->already) + " déjà présente(s)";
  return answer->status + " : " + answer->message;
}

}  // namespace

// Keys match whatever their ASCII case, unknown words are skipped, and a repeated key keeps its
// last value. A key at the very end has no value and is ignored.
RomexisArgs read_romexis_args(const std::vector<std::string>& args) {
  RomexisArgs a;
  const std::pair<const char*, std::string*> keys[] = {
      {"--fichier", &a.fichier}, {"--liste", &a.liste}, {"--dossier", &a.dossier},
      {"--ext", &a.ext},         {"--rid", &a.rid},     {"--naissance", &a.naissance}};
  for (size_t i = 0; i < args.size();) {
    const std::string key = lower_ascii(trim(args[i]));
    std::string* field = nullptr;
    for (const auto& [name, f] : keys) {
      if (key == name) field = f;
    }
    if (!field) {
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) break;
    std::string value = trim(strip_quotes(trim(args[i + 1])));
    // A value that looks like a key means the current key came without one, so only one word is
    // consumed: "--rid --ext 12" leaves rid empty and sets ext to 12.
    if (value.size() >= 2 && value.compare(0, 2, "--") == 0) {
      ++i;
      continue;
    }
    *field = std::move(value);
    i += 2;
  }
  return a;
}

void add_romexis_candidate(std::vector<fs::path>& list, const fs::path& path) {
  if (!is_file(path)) return;
  static const char* const kImageExt[] = {"tif", "tiff", "jpg", "jpeg", "png", "bmp"};
  auto ext = extension_of(path.filename().string());
  if (!ext || std::none_of(std::begin(kImageExt), std::end(kImageExt),
                           [&](const char* e) { return lower_ascii(*ext) == e; }))
    return;
  // Comparing components makes "/x/a.jpg" and "/x//./a.jpg" the same file; the spelling that came
  // first stays in the list.
  const auto parts = components(path.string());
  for (const auto& p : list) {
    if (components(p.string()) == parts) return;
  }
  list.push_back(path);
}

// Order of the result: the single file, then the list, then the folder sorted by path. A file
// named by several of them keeps its first place.
std::vector<fs::path> gather_romexis_candidates(const RomexisArgs& a) {
  std::vector<fs::path> list;
  if (!a.fichier.empty()) add_romexis_candidate(list, a.fichier);
  if (!a.liste.empty()) {
    size_t from = 0;
    for (;;) {
      // Any one of these characters separates two paths; the empty piece inside "\r\n" is dropped
      // below.
      const size_t cut = a.liste.find_first_of("\n\r;|", from);
      const std::string piece = strip_quotes(trim(a.liste.substr(from, cut - from)));
      if (!piece.empty()) add_romexis_candidate(list, piece);
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
  }
  if (!a.dossier.empty()) {
    std::vector<fs::path> entries;
    // A folder that cannot be opened adds nothing and is not an error here; the caller sees an
    // empty list if the other fields gave nothing either.
    if (DIR* d = ::opendir(a.dossier.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") entries.push_back(fs::path(a.dossier) / n);
      }
      ::closedir(d);
    }
    // readdir gives no fixed order, so sorting makes the import order repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) add_romexis_candidate(list, e);
  }
  return list;
}

// Replaces one character by one "_", so the length in characters is kept: "a b" gives "a_b".
std::string sanitize_inbox_stem(std::string_view stem) {
  std::string out;
  for (char32_t c : decode_utf8(stem)) {
    if (is_alnum_unicode(c) || c == '-' || c == '_')
      append_utf8(out, c);
    else
      out.push_back('_');
  }
  return out;
}

int forward_romexis_image(const std::vector<std::string>& args) {
  const RomexisArgs a = read_romexis_args(args);
  auto or_dash = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  // Only the file and folder paths are written out; for the other fields the log tells whether
  // they were given, not their value.
  write_vdds_log_line("info", "romexis : fichier=" + or_dash(a.fichier) +
                                  " liste=" + (a.liste.empty() ? "-" : "fournie") +
                                  " dossier=" + or_dash(a.dossier) +
                                  " ext=" + (a.ext.empty() ? "absent" : "fourni") +
                                  " rid=" + (a.rid.empty() ? "absent" : "fourni") +
                                  " naissance=" + (a.naissance.empty() ? "absente" : "fournie"));
  auto done = hand_off(a);
  if (done) {
    write_vdds_log_line("info", "romexis : " + *done);
    return 0;
  }
  write_vdds_log_line("error", "romexis : " + done.error());
  show_failure(done.error());
  return 1;
}

}  // namespace zv::vdds
