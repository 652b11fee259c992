/*
 * Plays the practice software against a module and judges the answer. Stages 1, 3 and 4 write an
 * INI exchange file with READY=0, start the module on it through run_module_until_ready and
 * compare what the file holds afterwards with what was asked; stage 4 first runs stage 3 when it
 * has no identifiers. Stage 5 passes an identifier directly and judges the exit code. Stage 6
 * turns the roles round: it enters a fake program in the test registry, pushes items to it and
 * reads back what that program recorded. run_simulation chooses the stage and turns its result
 * into the exit code.
 */
#include "simulate.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "export.h"
#include "launch.h"
#include "log.h"
#include "mmoid.h"
#include "platform.h"
#include "push.h"
#include "registry.h"
#include "text.h"

namespace zv::vdds {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kOk = "✓";
constexpr const char* kBad = "✗";
constexpr const char* kFakeSection = "SIMULATEUR_PVS";
// Time past the limit during which the module may still end, so that its exit code can be
// reported.
constexpr uint64_t kGraceMs = 2000;

void out(const std::string& line) { write_vdds_log_line("out", line); }

// Measured on the steady clock, so a change of the system time during a run does not distort the
// delays.
uint64_t since_ms(steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
}

// Used for file and folder names only; a clock set before 1970 gives 0 rather than a huge unsigned
// number.
uint64_t unix_ms() {
  const auto ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A missing key reads as an empty text, so an answer without ERRORLEVEL fails the comparison with
// "0".
std::string get(const IniFile& f, const std::string& section, const std::string& key) {
  return f.get(section, key).value_or("");
}

Result<fs::path> work_folder(const std::optional<std::string>& dir) {
  if (!dir) return private_temp_root();
  if (Status s = make_private_dirs(*dir); !s) return fail(s.error());
  return fs::path(*dir);
}

// The process id separates simulators running at once, the time separates successive runs, and the
// tag separates the two files of a stage 4 that lists first.
fs::path exchange_path(const fs::path& folder, const std::string& tag) {
  return folder / ("vdds-sim-" + tag + "-" + std::to_string(::getpid()) + "-" +
                   std::to_string(unix_ms()) + ".ini");
}

Status write_exchange(const IniFile& doc, const fs::path& path) {
  if (Status s = doc.write_in_place(path); !s)
    return fail("écriture de " + display(path.string()) + " : " + s.error());
  return {};
}

// limit_ms is how long the run waited and serves the message only; within_ms decides, and must be
// strictly undercut. In stage 1, with a limit of 10000 and 1000 allowed, READY after 1400 ms is
// reported but fails.
bool report_ready_delay(uint64_t limit_ms, const std::optional<milliseconds>& after,
                        uint64_t within_ms) {
  if (!after) {
    out("READY=1 JAMAIS reçu en " + std::to_string(limit_ms) + " ms " + kBad);
    return false;
  }
  const bool in_time = static_cast<uint64_t>(after->count()) < within_ms;
  out("READY=1 après " + std::to_string(after->count()) + " ms " +
      (in_time ? kOk : "✗ (limite dépassée)"));
  return in_time;
}

void report_errorlevel(const std::string& level, const std::string& text,
                       const std::string& tail = "") {
  out("ERRORLEVEL=" + level + (text.empty() ? "" : "  ERRORTEXT=" + text) + tail);
}

void keep_or_remove_exchange_file(bool keep, const fs::path& path) {
  if (keep)
    out("fichier conservé : " + display(path.string()));
  else
    ::unlink(path.c_str());
}

// Returns its argument so that a stage can print and return its verdict in one statement.
bool verdict(bool ok) {
  out(ok ? "VERDICT : OK" : "VERDICT : ÉCHEC");
  return ok;
}

// Passes when READY came within a second, ERRORLEVEL is 0 and the last name reads back unchanged.
// The exit code is printed for information and does not weigh on the verdict.
Result<bool> simulate_patient_transfer(const SimulationOptions& o, const SimulationContext& ctx) {
  const fs::path path = exchange_path(ctx.folder, "patient");
  IniFile doc;
  doc.set("PATIENT", "PVS", o.pvs);
  doc.set("PATIENT", "PATID", o.patid);
  doc.set("PATIENT", "LASTNAME", o.lastname);
  doc.set("PATIENT", "FIRSTNAME", o.firstname);
  // An option that was not given leaves its key out of the file altogether, instead of writing it
  // empty.
  if (o.birthday) doc.set("PATIENT", "BIRTHDAY", *o.birthday);
  if (o.prxnr) doc.set("PATIENT", "PRXNR", *o.prxnr);
  if (o.info) doc.set("PATIENT", "INFO", "1");
  doc.set("PATIENT", "READY", "0");
  // The file starts with ERRORLEVEL=0, so an untouched file would read as a success; the READY
  // delay in the verdict is what fails a module that never answered.
  doc.set("PATIENT", "ERRORLEVEL", "0");
  if (Status s = write_exchange(doc, path); !s) return fail(s.error());
  out("PATDATIMPORT : " + display(path.string()));
  auto run = run_module_until_ready(ctx, path, "PATIENT");
  if (!run) return fail(run.error());
  const bool in_time = report_ready_delay(ctx.limit_ms, run->ready_after, 1000);
  const std::string level = get(run->answer, "PATIENT", "ERRORLEVEL");
  report_errorlevel(level, get(run->answer, "PATIENT", "ERRORTEXT"));
  const std::string back = get(run->answer, "PATIENT", "LASTNAME");
  // The default name holds letters outside ASCII, so a module that rewrites the file in another
  // encoding is caught here.
  const bool same = back == o.lastname;
  out("encodage : LASTNAME relu = « " + back + " » " +
      (same ? std::string(kOk) : "✗ (attendu « " + o.lastname + " »)"));
  out(run->exit_code ? "code de sortie du module : " + std::to_string(*run->exit_code)
                     : "le module ne s'est pas terminé (tué ? bloqué ?)");
  keep_or_remove_exchange_file(ctx.keep, path);
  return verdict(level == "0" && in_time && same);
}

// The media identifiers when the verdict is OK, none when it is not.
Result<std::optional<std::vector<std::string>>> simulate_media_list(const SimulationOptions& o,
                                                                    const SimulationContext& ctx) {
  const fs::path path = exchange_path(ctx.folder, "mmoinf");
  IniFile doc;
  doc.set("PATID", "PVS", o.pvs);
  doc.set("PATID", "BVS", kProgramSection);
  doc.set("PATID", "PATID", o.patid);
  // Unlike in stage 1, the practice number is always written, as 1 when none was given.
  doc.set("PATID", "PRXNR", o.prxnr.value_or("1"));
  doc.set("PATID", "DATE", o.date);
  doc.set("PATID", "THUMBNAILS", o.thumbnails ? "1" : "0");
  doc.set("PATID", "THUMBNAILSX", "320");
  doc.set("PATID", "THUMBNAILSY", "200");
  doc.set("PATID", "READY", "0");
  doc.set("PATID", "ERRORLEVEL", "0");
  if (Status s = write_exchange(doc, path); !s) return fail(s.error());
  out("MMOINFEXPORT : " + display(path.string()));
  auto run = run_module_until_ready(ctx, path, "PATID");
  if (!run) return fail(run.error());
  const IniFile& a = run->answer;
  const bool in_time = report_ready_delay(ctx.limit_ms, run->ready_after, ctx.limit_ms);
  const std::string level = get(a, "PATID", "ERRORLEVEL");
  const std::string count_text = get(a, "MMOS", "COUNT");
  report_errorlevel(level, get(a, "PATID", "ERRORTEXT"), "  [MMOS] COUNT=" + count_text);
  const uint64_t count = parse_u64(count_text).value_or(0);
  // COUNT comes from the module: the report goes one past the last [MMO<n>] present, whose
  // empty MMOID already fails the consistency mark.
  uint64_t highest = 0;
  for (const auto& line : a.lines) {
    if (auto h = section_header_name(line))
      highest = std::max(highest, numbered_name(*h, "MMO").value_or(0));
  }
  // With COUNT=1000000 and sections up to MMO3, highest is 3 and four entries are reported instead
  // of a million.
  const uint64_t shown = std::min(count, highest + 1);
  std::vector<std::string> ids;
  uint64_t present = 0;
  bool consistent = true;
  for (uint64_t n = 1; n <= shown; ++n) {
    const std::string s = "MMO" + std::to_string(n);
    const std::string id = get(a, s, "MMOID"), thumb = get(a, s, "THUMBNAIL");
    std::string mark = "—";
    // An entry without a thumbnail path keeps the neutral dash; the cross is for a path that was
    // given but names no file.
    if (!thumb.empty()) {
      const bool there = is_file(thumb);
      present += there;
      mark = there ? kOk : "ABSENTE ✗ (" + thumb + ")";
    }
    out("  [" + s + "] " + id + " " + get(a, s, "DATE") + " " + get(a, s, "TIME") + "  " +
        get(a, s, "TYPE") + "  vignette " + mark);
    consistent = consistent && is_mmoid_argument(id);
    ids.push_back(id);
  }
  out(std::string("cohérence COUNT/sections/MMOID : ") + (consistent ? kOk : kBad));
  if (o.thumbnails)
    out("vignettes présentes : " + std::to_string(present) + "/" + std::to_string(count));
  keep_or_remove_exchange_file(ctx.keep, path);
  // The thumbnails found are compared with the announced COUNT, not with the entries shown, so
  // entries missing from the answer count as missing thumbnails too. With --no-thumbs they are not
  // required.
  const bool ok = level == "0" && in_time && consistent && (!o.thumbnails || present == count);
  verdict(ok);
  // Three outcomes stay apart for the callers: an error when the run could not be made, no list
  // when the verdict is negative, and a list, possibly empty, when it is OK.
  if (!ok) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(ids));
}

// Exports the identifiers given by --mmoid, or else all those listed for the patient. Passes when
// READY came within the limit, ERRORLEVEL is 0 and a file exists for each identifier asked.
Result<bool> simulate_image_export(const SimulationOptions& o, const SimulationContext& ctx) {
  std::vector<std::string> ids = o.mmoids;
  if (ids.empty()) {
    out("aucun --mmoid : liste du patient via un niveau 3 d'abord");
    auto listed = simulate_media_list(o, ctx);
    if (!listed) return fail(listed.error());
    // The listing has already printed its negative verdict, so nothing is added here.
    if (!*listed) return false;
    if ((*listed)->empty()) {
      out("le patient n'a aucune image : rien à exporter (VERDICT : OK)");
      return true;
    }
    ids = std::move(**listed);
  }
  const fs::path path = exchange_path(ctx.folder, "mmoexp");
  IniFile doc;
  doc.set("MMOIDS", "PVS", o.pvs);
  doc.set("MMOIDS", "COUNT", std::to_string(ids.size()));
  for (size_t n = 0; n < ids.size(); ++n)
    doc.set("MMOIDS", "MMOID" + std::to_string(n + 1), ids[n]);
  doc.set("MMOIDS", "EXT", "JPG,TIF");
  doc.set("MMOIDS", "READY", "0");
  doc.set("MMOIDS", "ERRORLEVEL", "0");
  if (Status s = write_exchange(doc, path); !s) return fail(s.error());
  out("MMOEXPORT : " + display(path.string()) + " (" + std::to_string(ids.size()) + " image(s))");
  auto run = run_module_until_ready(ctx, path, "MMOIDS");
  if (!run) return fail(run.error());
  const bool in_time = report_ready_delay(ctx.limit_ms, run->ready_after, ctx.limit_ms);
  const std::string level = get(run->answer, "MMOIDS", "ERRORLEVEL");
  report_errorlevel(level, get(run->answer, "MMOIDS", "ERRORTEXT"));
  size_t delivered = 0;
  // The answer is read with the numbering of the request, from 1: MMOID2 under MMOPATH is the path
  // for the second identifier sent.
  for (size_t n = 1; n <= ids.size(); ++n) {
    const std::string v = get(run->answer, "MMOPATH", "MMOID" + std::to_string(n));
    struct stat st {};
    std::string mark = kBad;
    // stat is used rather than a plain existence check because the size is needed too; a folder
    // does not count as a copy. The size is rounded down, so 2047 bytes show as 1 Ko.
    if (!v.empty() && ::stat(v.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ++delivered;
      mark = std::string(kOk) + " " + std::to_string(st.st_size / 1024) + " Ko";
    }
    out("  MMOID" + std::to_string(n) + " → " + (v.empty() ? "(vide)" : v) + " " + mark);
  }
  out("copies livrées : " + std::to_string(delivered) + "/" + std::to_string(ids.size()));
  keep_or_remove_exchange_file(ctx.keep, path);
  return verdict(in_time && level == "0" && delivered == ids.size());
}

// Works without an exchange file: the first identifier is the module's only argument and further
// ones are ignored. With no READY to watch, the exit code alone decides.
Result<bool> simulate_image_view(const fs::path& module, const std::vector<std::string>& ids) {
  if (ids.empty()) return fail("--stage 5 exige --mmoid ID");
  out("MMOVIEW " + ids[0]);
  auto pid = spawn_program(module, {ids[0]});
  if (!pid) return fail(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A module ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137, which
  // can never pass for 0.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out("code de sortie du module : " + std::to_string(code) + " — Zelvio doit s'ouvrir sur l'image");
  return verdict(code == 0);
}

// The first NAME<k> from the entry count + 1 on that no other program holds.
std::string free_pvs_key(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Starting after the count usually hits a free number at once. With NAME1 and NAME3 it starts at
  // 3, finds it taken and returns NAME4; the gap at 2 is not filled.
  for (uint64_t k = entries.size() + 1;; ++k) {
    bool taken = false;
    for (const auto& e : entries) taken = taken || entry_number(e.first) == k;
    if (!taken) return "NAME" + std::to_string(k);
  }
}

}  // namespace

// Writes each byte as two upper-case hexadecimal digits behind a fixed prefix, so different texts
// give different identifiers: "A1" becomes "ZELVIO4131".
std::string mmoid_from_text(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "ZELVIO";
  for (char c : text) {
    // char may be signed; without the cast a byte above 127 would give a negative index into kHex.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Compares the values, not the NAME<k> keys, ignoring ASCII case and surrounding blanks. This
// keeps repeated stage 6 runs from adding the fake program again.
bool simulator_listed_in_pvs(const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& e : entries) {
    if (ascii_ieq(trim(e.second), kFakeSection)) return true;
  }
  return false;
}

// The count includes the deletion that simulate_push adds from three items on, since deletions are
// recorded among the images as well.
bool received_matches_request(const SimulationOptions& o, const Received& r) {
  return r.images.size() == o.count && r.patid == o.patid;
}

// Stops at the first unknown word, missing value or value out of range. Options may come in any
// order; --mmoid adds up, while for the other valued options the last one wins.
Result<SimulationOptions> parse_simulation_options(const std::vector<std::string>& words) {
  SimulationOptions o;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--info") {
      o.info = true;
    } else if (w == "--keep") {
      o.keep = true;
    } else if (w == "--direct") {
      o.direct = true;
    } else if (w == "--no-thumbs") {
      o.thumbnails = false;
    } else {
      static const char* const kValued[] = {
          "--patid", "--lastname", "--firstname", "--pvs",   "--prxnr", "--date",       "--exe",
          "--dir",   "--mmoid",    "--birthday",  "--stage", "--count", "--timeout-ms", "--fake"};
      if (std::none_of(std::begin(kValued), std::end(kValued),
                       [&](const char* k) { return w == k; }))
        return fail("option inconnue : " + w);
      if (i + 1 >= words.size()) return fail(w + " attend une valeur");
      // The next word is taken as the value whatever it looks like, even when it starts with "--".
      const std::string& v = words[++i];
      if (w == "--patid") o.patid = v;
      if (w == "--lastname") o.lastname = v;
      if (w == "--firstname") o.firstname = v;
      if (w == "--pvs") o.pvs = v;
      if (w == "--prxnr") o.prxnr = v;
      if (w == "--date") o.date = v;
      if (w == "--exe") o.exe = v;
      if (w == "--dir") o.dir = v;
      if (w == "--mmoid") o.mmoids.push_back(v);
      // An empty value removes the default birth date, so that the key is left out of the exchange
      // file.
      if (w == "--birthday") o.birthday = v.empty() ? std::nullopt : std::optional(v);
      if (w == "--stage") {
        // The bound of 255 keeps the later cast to uint8_t from wrapping a large number onto a
        // valid stage.
        auto n = parse_unsigned(v, 255);
        if (!n) return fail("--stage invalide");
        if (*n != 1 && *n != 3 && *n != 4 && *n != 5 && *n != 6)
          return fail("--stage : 1, 3, 4, 5 ou 6");
        o.stage = static_cast<uint8_t>(*n);
      }
      if (w == "--count") {
        auto n = parse_u64(v);
        if (!n) return fail("--count invalide");
        if (*n == 0) return fail("--count : au moins 1");
        o.count = *n;
      }
      if (w == "--timeout-ms") {
        auto n = parse_u64(v);
        if (!n) return fail("--timeout-ms invalide");
        o.timeout_ms = *n;
      }
      if (w == "--fake") {
        o.fake = unicode_lower(v);
        if (o.fake != "ok" && o.fake != "erreur" && o.fake != "muet")
          return fail("--fake : ok, erreur ou muet");
      }
    }
  }
  // Done after the loop because --stage and --fake may follow --timeout-ms. Stages 3 to 5 get 90
  // seconds; a silent fake gets only 2, since that run has to wait for the limit to expire.
  if (o.timeout_ms == 10000) {
    if (o.stage == 3 || o.stage == 4 || o.stage == 5) o.timeout_ms = 90000;
    if (o.stage == 6 && o.fake == "muet") o.timeout_ms = 2000;
  }
  return o;
}

// Starts the module on the exchange file, polls until READY=1 or the limit, then gives the process
// a chance to end. A module that never sets READY is not an error: ready_after stays empty and the
// caller judges. Errors are a failed start and a file that cannot be read at the end.
Result<ModuleRun> run_module_until_ready(const SimulationContext& ctx, const fs::path& exchange,
                                         const std::string& section) {
  // Taken before the start, so the module's own loading time counts in the delay.
  const auto start = steady_clock::now();
  auto pid = spawn_program(ctx.module, {exchange.string()});
  if (!pid) return fail(pid.error());
  ModuleRun run;
  for (;;) {
    if (since_ms(start) >= ctx.limit_ms) break;
    // A file that cannot be loaded at this moment, for instance because the module is rewriting
    // it, only means another try 10 ms later.
    if (auto f = IniFile::load(exchange); f && f->get(section, "READY") == "1") {
      run.ready_after = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Counted from the start, not from READY: with a limit of 10000 ms the module has until 12000 ms
  // to end, even if it was ready after 300. A limit near the top of the range is capped instead of
  // wrapping to a deadline already past.
  const uint64_t end_by =
      ctx.limit_ms > UINT64_MAX - kGraceMs ? UINT64_MAX : ctx.limit_ms + kGraceMs;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the module runs, which keeps the deadline below in force; a blocking
    // wait could last forever.
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // An interrupted call is tried again; after any other error there is no exit code to get and
    // the field stays empty.
    if (r < 0 && errno != EINTR) break;
    if (since_ms(start) >= end_by) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Read again after the wait, so the answer includes what the module wrote between setting READY
  // and ending.
  auto answer = IniFile::load(exchange);
  if (!answer) return fail(answer.error());
  run.answer = std::move(answer).value();
  return run;
}

// Registers the fake program, builds a request with dummy files, pushes it and compares the
// outcome with what the chosen fake should produce. It refuses to run without a test registry
// because it writes a program entry into it.
Result<bool> simulate_push(const SimulationOptions& o) {
  if (!test_registry_path())
    return fail(
        "le niveau 6 simulé inscrit un faux logiciel de gestion : registre de test obligatoire "
        "(variable ZELVIO_VDDS_INI), jamais le registre du poste");
  auto reg_path = locate_vdds_registry();
  if (!reg_path) return fail(reg_path.error());
  const std::string reg_shown = display(reg_path->string());
  IniFile reg;
  // A registry that does not exist yet starts empty and is created by the write below; one that
  // exists but cannot be read is an error, so it is not overwritten.
  if (path_exists(*reg_path)) {
    auto loaded = IniFile::load(*reg_path);
    if (!loaded) return fail("lecture de " + reg_shown + " : " + loaded.error());
    reg = std::move(loaded).value();
  }
  auto self = current_exe();
  if (!self) return fail("current_exe : " + self.error());
  const auto entries = reg.entries("PVS");
  if (!simulator_listed_in_pvs(entries)) reg.set("PVS", free_pvs_key(entries), kFakeSection);
  reg.set(kFakeSection, "NAME", "Faux logiciel de gestion");
  reg.set(kFakeSection, "VERSION", "1.4");
  reg.set(kFakeSection, "STAGES", "1234567");
  // The fake program is this same executable, so the push ends up starting the simulator's own
  // binary.
  reg.set(kFakeSection, "MMOINFIMPORT", display(self->string()));
  reg.set(kFakeSection, "MMOINFIMPORT_OS", "1");
  reg.set(kFakeSection, "MMOINFIMPORT_EVENT", "ZELVIO_VDDS_SIMULATEUR");
  reg.set(kFakeSection, "WANTTHUMBNAILS", "1");
  reg.set(kFakeSection, "DIRECTIMAGEIMPORT", o.direct ? "1" : "0");
  if (Status s = reg.write_in_place(*reg_path); !s)
    return fail("écriture de " + reg_shown + " : " + s.error());

  auto base = work_folder(o.dir);
  if (!base) return fail(base.error());
  // A subfolder of its own lets the final remove_all take only this run's files, even when --dir
  // names a folder with other content.
  const fs::path folder =
      *base / ("vdds-sim-envoi-" + std::to_string(::getpid()) + "-" + std::to_string(unix_ms()));
  if (Status s = make_private_dirs(folder); !s) return fail(s.error());

  Request req;
  req.pvs = kFakeSection;
  req.patid = o.patid;
  req.prxnr = o.prxnr;
  req.timeoutMs = o.timeout_ms;
  std::vector<fs::path> dummies;
  for (uint64_t j = 1; j <= o.count; ++j) {
    Item it;
    it.mmoid = mmoid_from_text("simulateur-" + std::to_string(j));
    // From three items on, the last one is a deletion and has no file: a count of 3 gives two
    // dummies and one deletion, a count of 2 just two dummies.
    if (o.count > 2 && j == o.count) {
      it.deleted = true;
      req.items.push_back(std::move(it));
      continue;
    }
    const fs::path dummy =
        folder / ((o.direct ? "image" : "vignette") + std::to_string(j) + ".jpg");
    // The content is not a real JPEG; the checks below look only at whether the file is still
    // there.
    if (Status s = write_file(dummy, "jpeg factice", 0644); !s) return fail(s.error());
    dummies.push_back(dummy);
    it.date = "20261111";
    it.time = "14:32";
    it.comment = "Vue d'essai — Honorine";
    (o.direct ? it.image : it.thumbnail) = display(dummy.string());
    // At most one item asks to be activated: the first, and only when the image itself is sent.
    it.activate = o.direct && j == 1;
    req.items.push_back(std::move(it));
  }
  out(std::string("MMOINFIMPORT → [") + kFakeSection + "] : " + std::to_string(o.count) +
      " image(s), " + (o.direct ? "image jointe" : "annonce avec vignette") + ", faux logiciel « " +
      o.fake + " »");
  ::setenv("ZELVIO_VDDS_FAKE_PVS", o.fake.c_str(), 1);
  // The variable naming the fake's behaviour is set before this call, so that a process started
  // from here inherits it.
  const Outcome r = push_to_pvs_module(req, folder);
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  out("résultat : ok=" + flag(r.ok) + " délai_dépassé=" + flag(r.timedOut) +
      " ERRORLEVEL=" + (r.errorlevel ? std::to_string(*r.errorlevel) : "—") + " " +
      (r.errortext ? "ERRORTEXT=" + *r.errortext + " " : "") +
      (r.message ? "(" + *r.message + ") " : "") + " en " + std::to_string(r.durationMs) + " ms");
  bool ok = false;
  // Each behaviour has its own idea of success: the silent one must run into the time limit, the
  // failing one must return ERRORLEVEL 1 with a text before it.
  if (o.fake == "muet") {
    ok = !r.ok && r.timedOut;
  } else if (o.fake == "erreur") {
    ok = !r.ok && !r.timedOut && r.errorlevel == 1u && r.errortext.has_value();
  } else {
    const fs::path exchange = push_exchange_path(folder);
    // The fake program's record is found from the exchange path and must be read before the folder
    // is removed below. A missing or unreadable record leaves got empty, which fails the verdict.
    auto bytes = read_file(fake_record_path(exchange));
    std::optional<Received> got;
    if (bytes) {
      if (auto parsed = parse_received(*bytes)) got = std::move(parsed).value();
    }
    if (!got) {
      out("le faux logiciel n'a rien relevé ✗");
    } else {
      size_t images = 0, thumbs = 0, deleted = 0;
      for (const auto& i : got->images)
        images += i.image, thumbs += i.thumbnail, deleted += i.deleted;
      out("reçu par le faux logiciel : patient " + got->patid + " (cabinet " + got->prxnr + "), " +
          std::to_string(got->images.size()) + " image(s) dont " + std::to_string(images) +
          " jointe(s), " + std::to_string(thumbs) + " vignette(s), " + std::to_string(deleted) +
          " suppression(s)");
    }
    bool taken = true;
    // Every dummy must be gone by now, which shows that the receiver took over the files it was
    // given.
    for (const auto& d : dummies) taken = taken && !path_exists(d);
    out(std::string("fichiers pris par le logiciel de gestion : ") + (taken ? kOk : kBad));
    const bool gone = !path_exists(exchange);
    out(std::string("fichier d'échange supprimé par nous : ") + (gone ? kOk : kBad));
    ok = gone && taken && r.ok && got && received_matches_request(o, *got);
  }
  if (o.keep) {
    out("dossier conservé : " + display(folder.string()));
  } else {
    // A failed clean-up is ignored and does not change the verdict.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return verdict(ok);
}

// Returns 0 only for a positive verdict, and 1 for a negative one as well as for a run that could
// not be made.
int run_simulation(const std::vector<std::string>& words) {
  auto opts = parse_simulation_options(words);
  // A run that cannot go through still ends with its verdict: that line is what a reader waits for.
  auto failed = [](const std::string& text) {
    write_vdds_log_line("error", "simulateur : " + text);
    verdict(false);
    return 1;
  };
  if (!opts) return failed(opts.error());
  const SimulationOptions& o = *opts;
  // Handled before the module is looked up, because stage 6 tests the push and needs no registered
  // module.
  if (o.stage == 6) {
    auto v = simulate_push(o);
    return !v ? failed(v.error()) : *v ? 0 : 1;
  }
  std::string module;
  if (o.exe) {
    module = *o.exe;
    out("module : " + module + " (--exe, registre ignoré)");
  } else {
    auto found = registered_module_path();
    if (!found) return failed(found.error());
    module = *found;
    out("module résolu via VDDS_MMI.INI : " + module);
  }
  if (!is_file(module)) return failed("module introuvable : " + module);
  auto folder = work_folder(o.dir);
  if (!folder) return failed(folder.error());
  const SimulationContext ctx{module, *folder, o.timeout_ms, o.keep};
  Result<bool> v = false;
  switch (o.stage) {
    case 1:
      v = simulate_patient_transfer(o, ctx);
      break;
    case 3: {
      auto listed = simulate_media_list(o, ctx);
      // The identifiers are not needed here; having a list at all, even an empty one, is the
      // positive verdict.
      v = listed ? Result<bool>(listed->has_value()) : Result<bool>(fail(listed.error()));
      break;
    }
    case 4:
      v = simulate_image_export(o, ctx);
      break;
    // Stage 5 alone arrives here: the parser admits only 1, 3, 4, 5 and 6, and 6 has returned
    // above.
    default:
      v = simulate_image_view(module, o.mmoids);
  }
  return !v ? failed(v.error()) : *v ? 0 : 1;
}

}  // namespace zv::vdds
