/*
 * Answers two kinds of request held in an INI exchange file by writing the result back into the
 * same file. Both roads check the request first, then get the application ready, name a folder for
 * the call, ask over the bridge, and turn the reply into sections. Every exit goes through the
 * road's own answer writer, which sets the level and saves: 1 for a request that cannot be met, 2
 * for a failure on the bridge side, 0 for a result. The IniFile passed in is both request and
 * answer, so the request's values are read before the answer's keys go in.
 */
#include "export.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "bridge.h"
#include "launch.h"
#include "log.h"
#include "platform.h"
#include "text.h"
#include "transfer.h"

namespace zv::vdds {

namespace {

using std::chrono::steady_clock;

constexpr auto kMediaTimeout = std::chrono::seconds(120);
constexpr auto kExportTimeout = std::chrono::seconds(600);
constexpr size_t kMaxComment = 255;

long long elapsed_ms(steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - since).count();
}

// A missing key and an empty one both come back as "", so the callers test for emptiness alone.
std::string field(const IniFile& f, std::string_view section, std::string_view key) {
  return f.get(section, key).value_or("");
}

uint32_t read_dimension(const IniFile& f, std::string_view key, uint32_t fallback) {
  return parse_u32(field(f, "PATID", key)).value_or(fallback);
}

// The first text that is not blank wins, in the order comment, step name, session title: a comment
// of two spaces with the step name "Contrôle" gives "Contrôle". With none of them the section gets
// no COMMENT key at all.
std::optional<std::string> item_comment(const MediaItem& m) {
  for (const auto* c : {&m.comment, &m.stepName, &m.sessionTitle}) {
    if (*c && !is_blank(**c)) return first_chars(trim(**c), kMaxComment);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> numbered_name(std::string_view name, std::string_view prefix) {
  // The prefix is matched without regard to case, and a name no longer than the prefix is refused
  // here, so digits[0] below exists. With the prefix "MMOID", "mmoid12" gives 12, while "MMOID",
  // "MMOID0" and "MMOID012" give nothing.
  if (name.size() <= prefix.size() || !ascii_ieq(name.substr(0, prefix.size()), prefix))
    return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits[0] < '1' || digits[0] > '9') return std::nullopt;
  return parse_u64(digits);
}

// Builds the path without creating the folder. The process id keeps concurrent processes apart and
// the nanoseconds keep calls within one process apart.
Result<fs::path> call_folder(const char* kind, steady_clock::time_point start) {
  auto root = private_temp_root();
  if (!root) return fail(root.error());
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start).count();
  return *root / "zelvio-vdds" / kind / (std::to_string(::getpid()) + "-" + std::to_string(ns));
}

IniEntries media_keys(std::string_view mmoid, std::string_view prxnr, std::string_view date,
                      std::string_view time) {
  IniEntries e{{"MMOID", std::string(mmoid)},
               {"PRXNR", std::string(prxnr)},
               {"TYPE", "Foto"},
               {"TYPENR", "7"},
               {"EXT", "JPG"},
               {"COLORTYPE", "COLOR"}};
  if (!date.empty()) e.emplace_back("DATE", date);
  if (!time.empty()) e.emplace_back("TIME", time);
  return e;
}

void write_media_list_answer(const fs::path& path, IniFile& file, uint64_t count, int level,
                             const std::optional<std::string>& text) {
  file.set("MMOS", "COUNT", std::to_string(count));
  set_answer_keys(file, "PATID", level, text);
  // The file is the only channel to the caller, so a failed save can only be logged.
  if (Status s = file.save(path); !s)
    write_vdds_log_line("error", "réponse MMOINFEXPORT impossible dans " + display(path.string()) +
                                     " : " + s.error());
}

void export_patient_media_list(const fs::path& path, IniFile& file) {
  const auto start = steady_clock::now();
  const std::string patid = field(file, "PATID", "PATID");
  if (patid.empty()) return write_media_list_answer(path, file, 0, 1, "PATID manquant");
  const std::string system = map_pvs_to_system_token(field(file, "PATID", "PVS"));
  // PRXNR is not sent to the application; it is copied into each image's section, as "1" when the
  // request names none.
  std::string prxnr = field(file, "PATID", "PRXNR");
  if (prxnr.empty()) prxnr = "1";
  // Upper-cased so that "new" or "select/..." is recognised too; rfind with position 0 is a prefix
  // test. An interactive selection is refused before the application is contacted.
  const std::string date = unicode_upper(field(file, "PATID", "DATE"));
  if (date == "NEW" || date == "SELECT" || date.rfind("SELECT/", 0) == 0)
    return write_media_list_answer(path, file, 0, 1, "Sélection interactive non prise en charge");
  // Only a warning: the request goes on and is answered in the file like any other.
  if (field(file, "PATID", "PVSIMP") == "1")
    write_vdds_log_line(
        "warn",
        "PVSIMP=1 demandé (réponse asynchrone) : non pris en charge, réponse dans le fichier");
  const bool thumbs = field(file, "PATID", "THUMBNAILS") == "1";
  const uint32_t maxw = read_dimension(file, "THUMBNAILSX", 320);
  const uint32_t maxh = read_dimension(file, "THUMBNAILSY", 240);

  // Comes after the request checks, so a request refused above does not need the application. This
  // failure's text reaches the caller, while later ones answer a plain "Erreur Zelvio" and leave
  // the detail in the log.
  auto info = ensure_app_ready();
  if (!info) {
    write_vdds_log_line("error", "pont indisponible : " + info.error());
    return write_media_list_answer(path, file, 0, 2, "Zelvio : " + info.error());
  }
  auto folder = call_folder("thumbs", start);
  if (!folder) {
    write_vdds_log_line("error", "media : " + folder.error());
    return write_media_list_answer(path, file, 0, 2, "Erreur Zelvio");
  }
  // The values taken from the request and the folder are encoded because they may hold characters
  // that would split the query; the numbers and booleans cannot.
  std::string target =
      "/vdds/media?system=" + encode_link_value(system) + "&patid=" + encode_link_value(patid) +
      "&thumbs=" + (thumbs ? "true" : "false") + "&maxw=" + std::to_string(maxw) +
      "&maxh=" + std::to_string(maxh) + "&dir=" + encode_link_value(display(folder->string()));
  // A date narrows the list only when it is exactly eight digits: "20240131" adds
  // "&since=20240131", while "2024-01-31" has ten characters, is logged and dropped, and the whole
  // list is returned.
  if (!date.empty()) {
    if (date.size() == 8 && std::all_of(date.begin(), date.end(), [](char c) {
          return is_ascii_digit(static_cast<unsigned char>(c));
        }))
      target += "&since=" + date;
    else
      write_vdds_log_line("warn", "DATE=" + date +
                                      " : format inattendu (CCYYMMDD attendu), ignoré → toutes les "
                                      "images");
  }
  auto media = get_media_list(*info, target, kMediaTimeout);
  if (!media) {
    write_vdds_log_line("error", "media : " + media.error());
    return write_media_list_answer(path, file, 0, 2, "Erreur Zelvio");
  }
  for (const auto& w : media->warnings) write_vdds_log_line("warn", "media : " + w);
  // An unknown patient is level 1 with COUNT=0; a known patient without images goes on below and
  // ends at level 0, also with COUNT=0.
  if (!media->found) {
    write_vdds_log_line("info",
                        "patient " + patid + " (" + system + ") inconnu d'Zelvio : 0 image");
    return write_media_list_answer(path, file, 0, 1, "Patient inconnu dans Zelvio");
  }
  // The work is done in the condition: remove_section returns false at the first missing number.
  // With [MMO1], [MMO2] and [MMO5] present, the loop takes 1 and 2 and stops at 3. Without this
  // step, keys of an earlier answer, such as a THUMBNAIL, would mix with the new ones.
  for (uint64_t n = 1; file.remove_section("MMO" + std::to_string(n)); ++n) {
  }
  // A long list is written in one pass; only a section left from an earlier answer past a gap
  // (an [MMO5] without [MMO4]) takes its keys one by one.
  std::set<std::string> present;
  // Collected after the removal above and upper-cased, because sections are looked up without
  // regard to case. The set needs no update in the loop below, since each image gets a new number.
  for (const auto& line : file.lines) {
    if (auto h = section_header_name(line)) present.insert(ascii_upper(*h));
  }
  uint64_t n = 0;
  for (const MediaItem& m : media->items) {
    const std::string s = "MMO" + std::to_string(++n);
    IniEntries keys = media_keys(m.mmoid, prxnr, m.date, m.time);
    if (auto c = item_comment(m)) keys.emplace_back("COMMENT", *c);
    if (m.thumbnail) keys.emplace_back("THUMBNAIL", *m.thumbnail);
    // append_section does not search, whereas every set scans the lines for its section again,
    // which would make a long list cost quadratic time.
    if (!present.count(s)) {
      file.append_section(s, keys);
      continue;
    }
    for (const auto& [k, v] : keys) file.set(s, k, v);
  }
  write_media_list_answer(path, file, n, 0, std::nullopt);
  write_vdds_log_line("info", "MMOINFEXPORT patient " + patid + " (" + system +
                                  ") DATE=" + (date.empty() ? "-" : date) + " THUMBNAILS=" +
                                  (thumbs ? "1" : "0") + " : " + std::to_string(n) +
                                  " image(s) en " + std::to_string(elapsed_ms(start)) + " ms");
}

std::vector<std::pair<uint64_t, std::string>> read_requested_mmoids(const IniFile& file,
                                                                    uint64_t count) {
  // One pass over the keys present, as a lookup of every number up to COUNT would find them:
  // COUNT itself may be as large as 64 bits allow.
  std::vector<std::pair<uint64_t, std::string>> out;
  std::set<uint64_t> seen;
  for (auto& [key, value] : file.entries("MMOIDS")) {
    auto n = numbered_name(key, "MMOID");
    // The order of these tests matters. A number is marked as seen before its value is tested, so
    // an empty MMOID2 followed by a filled MMOID2 yields nothing, just as get returns the first
    // match. Numbers above COUNT are dropped: COUNT=3 leaves out MMOID4.
    if (!n || *n > count || !seen.insert(*n).second || value.empty()) continue;
    out.emplace_back(*n, value);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void write_export_answer(const fs::path& path, IniFile& file, int level,
                         const std::optional<std::string>& text) {
  // A failure leaves no paths behind and reports zero images; at level 0 the request's COUNT and
  // the MMOPATH section stay as they are.
  if (level != 0) {
    file.set("MMOIDS", "COUNT", "0");
    file.remove_section("MMOPATH");
  }
  set_answer_keys(file, "MMOIDS", level, text);
  if (Status s = file.save(path); !s)
    write_vdds_log_line(
        "error", "réponse MMOEXPORT impossible dans " + display(path.string()) + " : " + s.error());
}

void export_selected_media(const fs::path& path, IniFile& file) {
  const auto start = steady_clock::now();
  // A missing or unreadable COUNT becomes 0, which no number can satisfy as they start at 1, so
  // the request ends at level 1 just below.
  const uint64_t count = parse_u64(field(file, "MMOIDS", "COUNT")).value_or(0);
  const auto wanted = read_requested_mmoids(file, count);
  if (wanted.empty()) return write_export_answer(path, file, 1, "Aucun identifiant d'image");
  // EXT is a comma-separated list and one usable entry is enough: "tif, jpg" becomes "TIF" and "
  // JPG", trimmed to "JPG", and passes. No EXT at all is accepted too.
  if (const std::string ext = unicode_upper(field(file, "MMOIDS", "EXT")); !ext.empty()) {
    bool jpg = false;
    size_t from = 0;
    for (;;) {
      const size_t comma = ext.find(',', from);
      // For the last piece comma is npos, and substr cuts the oversized length at the end of the
      // text.
      const std::string piece = trim(std::string_view(ext).substr(from, comma - from));
      jpg = jpg || piece == "JPG" || piece == "JPG16";
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (!jpg) return write_export_answer(path, file, 1, "Seul le format JPG est disponible");
  }
  auto info = ensure_app_ready();
  if (!info) {
    write_vdds_log_line("error", "pont indisponible : " + info.error());
    return write_export_answer(path, file, 2, "Zelvio : " + info.error());
  }
  auto folder = call_folder("export", start);
  if (!folder) {
    write_vdds_log_line("error", "export : " + folder.error());
    return write_export_answer(path, file, 2, "Erreur Zelvio");
  }
  ExportRequest req;
  req.dir = display(folder->string());
  // Sent in number order; the numbers themselves stay here and are joined to the reply again by
  // identifier.
  for (const auto& w : wanted) req.mmoids.push_back(w.second);
  if (std::string pvs = field(file, "MMOIDS", "PVS"); !pvs.empty()) req.pvs = std::move(pvs);
  auto answer = post_export_request(*info, "/vdds/export", req, kExportTimeout);
  if (!answer) {
    write_vdds_log_line("error", "export : " + answer.error());
    return write_export_answer(path, file, 2, "Erreur Zelvio");
  }
  // Clears paths of an earlier answer, whose numbers may not be among those asked for now.
  file.remove_section("MMOPATH");
  size_t copied = 0;
  // Each path is stored under the number its identifier had in the request, so MMOID3 in [MMOIDS]
  // is answered by MMOID3 in [MMOPATH].
  for (const auto& [n, id] : wanted) {
    const std::string key = "MMOID" + std::to_string(n);
    if (auto p = answer->paths.find(id); p != answer->paths.end()) {
      file.set("MMOPATH", key, p->second);
      ++copied;
      continue;
    }
    auto e = answer->errors.find(id);
    write_vdds_log_line(
        "warn", "MMOEXPORT " + id + " : " + (e != answer->errors.end() ? e->second : "inconnu"));
    // An empty value keeps the number present and marks the image as not exported.
    file.set("MMOPATH", key, "");
  }
  // A partial result still counts as success: 2 copies out of 3 give level 0 with "1 image(s) non
  // exportée(s)". With none copied, level 1 makes write_export_answer drop the empty MMOPATH
  // entries again.
  if (copied == 0)
    write_export_answer(path, file, 1, "Image(s) introuvable(s)");
  else if (copied < wanted.size())
    write_export_answer(path, file, 0,
                        std::to_string(wanted.size() - copied) + " image(s) non exportée(s)");
  else
    write_export_answer(path, file, 0, std::nullopt);
  write_vdds_log_line("info", "MMOEXPORT : " + std::to_string(copied) + "/" +
                                  std::to_string(wanted.size()) + " copie(s) en " +
                                  std::to_string(elapsed_ms(start)) + " ms → " + req.dir);
}

}  // namespace zv::vdds
