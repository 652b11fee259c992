/*
 * Sends the images of one patient to a practice program's import module and waits for its answer.
 * The command reads a JSON request, checks it against the VDDS registry, and writes an INI
 * exchange file whose path is handed to the module it starts. Request and answer share that one
 * file: it leaves here with READY=0, and the module signals its answer by setting READY=1, which a
 * polling loop looks for until a time limit. Refusals, timeouts and answers all become an Outcome,
 * which the command writes as JSON for the caller.
 */
#include "push.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "export.h"
#include "json_read.h"
#include "launch.h"
#include "log.h"
#include "platform.h"
#include "prxnr.h"
#include "registry.h"
#include "text.h"

namespace zv::vdds {

namespace {

using std::chrono::steady_clock;

// Applies only when the request has no timeoutMs.
constexpr uint64_t kDefaultTimeoutMs = 60000;
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr size_t kMaxComment = 255;

const JsonSchema kItem{"Item",
                       {{"mmoid", JsonKind::String, true},
                        {"deleted", JsonKind::Bool},
                        {"date", JsonKind::String},
                        {"time", JsonKind::String},
                        {"comment", JsonKind::String, false, true},
                        {"thumbnail", JsonKind::String, false, true},
                        {"image", JsonKind::String, false, true},
                        {"activate", JsonKind::Bool}}};
// The items member keeps the address of kItem, so kItem has to be defined first and live as long.
// The key names must stay the same as those parse_push_request reads.
const JsonSchema kRequest{"Request",
                          {{"pvs", JsonKind::String, true},
                           {"patid", JsonKind::String, true},
                           {"prxnr", JsonKind::String, false, true},
                           {"items", JsonKind::RecordArray, true, false, &kItem},
                           {"timeoutMs", JsonKind::U64, false, true},
                           {"result", JsonKind::String, false, true}}};

// The outcome of a push that got no answer for a known reason: ok stays false, errorlevel stays
// empty and the duration stays 0.
Outcome refused(std::string message, uint64_t count) {
  Outcome o;
  o.message = std::move(message);
  o.count = count;
  return o;
}

// An absent key gives none. A member that is present must be a string, since get throws on any
// other type, null included.
std::optional<std::string> opt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return it->get<std::string>();
}

// The first rule an item breaks, in the order the practice program's rules are told.
std::optional<std::string> check_items(const std::vector<Item>& items, bool direct) {
  int immediate = 0;
  for (const Item& it : items) {
    if (trim(it.mmoid).empty()) return "image sans identifiant";
    // A deletion needs only its identifier; the rules on images and display below do not apply to
    // it.
    if (it.deleted) continue;
    const std::string& id = it.mmoid;
    // An item with both a thumbnail and an image is let through here, so that the next rule names
    // the real conflict whether or not direct import is declared.
    if (!direct && !it.thumbnail && it.image)
      return id +
             " : image jointe refusée, le logiciel de gestion ne déclare pas "
             "DIRECTIMAGEIMPORT=1";
    if (it.thumbnail && it.image) return id + " : vignette et image jointe ensemble (interdit)";
    // Immediate display needs a full image that the program accepts directly, so a thumbnail alone
    // is refused even when direct is true.
    if (it.activate && (!direct || !it.image))
      return id + " : affichage immédiat sans image jointe";
    if (it.activate) ++immediate;
  }
  // Tested after the loop, so a fault of a single item is told before this one, which concerns the
  // whole request.
  if (immediate > 1)
    return std::string("affichage immédiat demandé pour plusieurs images (une seule permise)");
  return std::nullopt;
}

// Builds the file the module reads. The [PATID] section carries the patient and the handshake
// keys, [MMOS] the number of items, and then comes one section per item in request order. The
// caller passes pvs and patid already trimmed, and prxnr already resolved; the untrimmed fields of
// the request are not used for them.
IniFile exchange_document(const Request& r, const std::string& pvs, const std::string& patid,
                          const std::string& prxnr) {
  IniFile doc;
  doc.set("PATID", "PVS", pvs);
  doc.set("PATID", "BVS", kProgramSection);
  doc.set("PATID", "FROMPVS", pvs);
  doc.set("PATID", "PRXNR", prxnr);
  doc.set("PATID", "PATID", patid);
  // Must not be "1" at the start: the polling loop reads this same file and would take the request
  // itself for the answer.
  doc.set("PATID", "READY", "0");
  doc.set("PATID", "ERRORLEVEL", "0");
  // Deletions count too, and they use up a section number like other items. Three items with the
  // second deleted give COUNT=3, with MMO1, MMO2 holding TYPE=DELETE, and MMO3.
  doc.set("MMOS", "COUNT", std::to_string(r.items.size()));
  size_t n = 0;
  for (const Item& it : r.items) {
    const std::string s = "MMO" + std::to_string(++n);
    if (it.deleted) {
      doc.append_section(
          s, {{"MMOID", trim(it.mmoid)}, {"PRXNR", prxnr}, {"TYPE", "DELETE"}, {"TYPENR", "0"}});
      continue;
    }
    IniEntries keys = media_keys(trim(it.mmoid), prxnr, it.date, it.time);
    // A blank comment is left out altogether; a longer one is trimmed first and then cut, so
    // leading spaces do not use up the limit.
    if (it.comment && !is_blank(*it.comment))
      keys.emplace_back("COMMENT", first_chars(trim(*it.comment), kMaxComment));
    if (it.thumbnail) keys.emplace_back("THUMBNAIL", *it.thumbnail);
    if (it.image) keys.emplace_back("IMAGEDATA", *it.image);
    if (it.image && it.activate) keys.emplace_back("ACTIVATE", "1");
    doc.append_section(s, keys);
  }
  return doc;
}

std::string json_or_null(const std::optional<std::string>& s) {
  return s ? json_quoted(*s) : "null";
}

}  // namespace

// The process number keeps pushes of two bridge processes in one folder from sharing an exchange
// file.
fs::path push_exchange_path(const fs::path& folder) {
  return folder / ("zelvio-envoi-" + std::to_string(::getpid()) + ".ini");
}

// A missing key and an unreadable number both give none, which the push reports as a failure and
// not as level 0.
std::optional<uint32_t> read_answer_errorlevel(const IniFile& answer) {
  auto v = answer.get("PATID", "ERRORLEVEL");
  if (!v) return std::nullopt;
  return parse_u32(trim(*v));
}

// Checks first and acts after: the registry, the module and the items must all pass before a file
// is written or a program started. The folder must be writable by this program, and by the module
// as well, since the answer comes back in the same file.
Outcome push_to_pvs_module(const Request& r, const fs::path& folder) {
  const uint64_t count = r.items.size();
  auto reg = load_vdds_registry();
  if (!reg) return refused(reg.error(), count);
  const std::string pvs = trim(r.pvs);
  if (!reg->has_section(pvs))
    return refused("logiciel de gestion [" + pvs + "] absent du registre VDDS", count);
  const bool direct = describe_practice_program(*reg, pvs).directImage;
  auto module = unquoted_value(*reg, pvs, "MMOINFIMPORT");
  if (!module)
    return refused("[" + pvs + "] n'accepte pas l'envoi d'images (pas de module MMOINFIMPORT)",
                   count);
  if (!is_file(*module)) return refused("module d'import introuvable : " + *module, count);
  const std::string patid = trim(r.patid);
  const std::string prxnr = prxnr_for_push(pvs, patid, r.prxnr);
  if (patid.empty()) return refused("identifiant patient manquant", count);
  if (r.items.empty()) return refused("aucune image à envoyer", count);
  if (auto broken = check_items(r.items, direct)) return refused(*broken, count);

  const IniFile doc = exchange_document(r, pvs, patid, prxnr);
  const fs::path path = push_exchange_path(folder);
  const std::string shown = display(path.string());
  // The file has to be complete before the module starts, because its path is the module's only
  // argument.
  if (Status s = doc.write_in_place(path); !s)
    return refused("écriture de " + shown + " : " + s.error(), count);
  write_vdds_log_line("info", "MMOINFIMPORT → [" + pvs + "] " + shown + " :\n" + doc.summary());
  // MMOINFIMPORT_EVENT names a Windows event object; this system has no named events, so the
  // push goes on without one, as it does where creating the event fails.

  const uint64_t limit = r.timeoutMs.value_or(kDefaultTimeoutMs);
  // A steady clock keeps a change of the system time from shortening or stretching the wait. It
  // starts before the launch, so the module's start-up time counts against the limit.
  const auto start = steady_clock::now();
  auto elapsed = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count());
  };
  auto pid = spawn_program(*module, {path.string()});
  // Without a running module no answer can come, so the exchange file is removed at once.
  if (!pid) {
    ::unlink(path.c_str());
    return refused(pid.error(), count);
  }
  std::optional<IniFile> answer;
  // The limit is checked before each sleep, so the wait can overrun it by about one poll: with 250
  // ms, the looks come near 100, 200 and 300 ms. A limit of 0 skips the loop and ends as a
  // timeout.
  while (elapsed() < limit) {
    std::this_thread::sleep_for(kPoll);
    // The module's end does not stop the wait; only READY=1 or the limit does.
    reap_if_ended(*pid);
    auto loaded = IniFile::load(path);
    // A failed read is not final: the module may be rewriting the file, and the next poll tries
    // again.
    if (!loaded) continue;
    // The file exists from the start, so its presence says nothing; this key alone marks the
    // answer as complete.
    if (auto ready = loaded->get("PATID", "READY"); ready && trim(*ready) == "1") {
      answer = std::move(loaded).value();
      break;
    }
  }
  Outcome o;
  o.count = count;
  o.durationMs = elapsed();
  reap_if_ended(*pid);
  // A timeout carries no message and no errorlevel; timedOut is what tells it apart from a
  // refusal.
  if (!answer) {
    write_vdds_log_line("warn", "MMOINFIMPORT [" + pvs + "] : pas de READY=1 en " +
                                    std::to_string(o.durationMs) + " ms");
    o.timedOut = true;
    return o;
  }
  o.errorlevel = read_answer_errorlevel(*answer);
  o.errortext = unquoted_value(*answer, "PATID", "ERRORTEXT");
  ::unlink(path.c_str());
  write_vdds_log_line("info", "MMOINFIMPORT [" + pvs + "] patient " + patid + " : " +
                                  std::to_string(count) + " image(s), ERRORLEVEL=" +
                                  (o.errorlevel ? std::to_string(*o.errorlevel) : "illisible") +
                                  (o.errortext ? " ERRORTEXT=" + *o.errortext : "") + " en " +
                                  std::to_string(o.durationMs) + " ms");
  // An empty optional never equals 0, so an answer without a readable level is not a success.
  o.ok = o.errorlevel == 0u;
  if (!o.errorlevel) o.message = "réponse de [" + pvs + "] sans ERRORLEVEL lisible";
  return o;
}

// The schema check comes first, and the reads below count on it: pvs, patid, items and each mmoid
// are fetched without testing that they are there.
Result<Request> parse_push_request(std::string_view bytes) {
  auto j = read_json_record(bytes, kRequest);
  if (!j) return fail(j.error());
  Request r;
  r.pvs = (*j)["pvs"].get<std::string>();
  r.patid = (*j)["patid"].get<std::string>();
  r.prxnr = opt(*j, "prxnr");
  r.result = opt(*j, "result");
  if (auto t = j->find("timeoutMs"); t != j->end()) r.timeoutMs = t->get<uint64_t>();
  for (const auto& e : (*j)["items"]) {
    Item it;
    it.mmoid = e["mmoid"].get<std::string>();
    // The default stands in for an absent key only, so an item without "deleted" is an ordinary
    // image.
    it.deleted = e.value("deleted", false);
    it.date = e.value("date", std::string());
    it.time = e.value("time", std::string());
    it.comment = opt(e, "comment");
    it.thumbnail = opt(e, "thumbnail");
    it.image = opt(e, "image");
    it.activate = e.value("activate", false);
    r.items.push_back(std::move(it));
  }
  return r;
}

// Every key is written on every outcome, with null for an absent value, so a reader need not test
// for missing keys. Texts go through json_quoted, as a module's error text may hold quotes or line
// breaks.
std::string outcome_json(const Outcome& o) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return "{\n  \"ok\": " + b(o.ok) + ",\n  \"timedOut\": " + b(o.timedOut) +
         ",\n  \"errorlevel\": " + (o.errorlevel ? std::to_string(*o.errorlevel) : "null") +
         ",\n  \"errortext\": " + json_or_null(o.errortext) +
         ",\n  \"message\": " + json_or_null(o.message) +
         ",\n  \"count\": " + std::to_string(o.count) +
         ",\n  \"durationMs\": " + std::to_string(o.durationMs) + "\n}";
}

// The exit code tells whether the outcome file was written, not whether the push worked: a refused
// or timed-out push still returns 0, and the caller must read "ok". 1 means that no outcome was
// delivered and that the log holds the reason.
int run_push_command(const std::vector<std::string>& args) {
  if (args.empty()) {
    write_vdds_log_line("error", "push : fichier de demande attendu");
    return 1;
  }
  const fs::path path = args[0];
  const std::string unreadable = "push : demande illisible " + display(args[0]) + " : ";
  auto bytes = read_file(path);
  if (!bytes) {
    write_vdds_log_line("error", unreadable + bytes.error());
    return 1;
  }
  auto req = parse_push_request(*bytes);
  if (!req) {
    write_vdds_log_line("error", unreadable + req.error());
    return 1;
  }
  // The exchange file is put in the folder of the request file.
  const Outcome o = push_to_pvs_module(*req, path.parent_path());
  if (o.message) write_vdds_log_line("warn", "push [" + trim(req->pvs) + "] : " + *o.message);
  fs::path out;
  if (req->result) {
    out = *req->result;
  } else {
    out = path;
    // Only the last extension is replaced: envoi.json gives envoi.resultat.json.
    out.replace_extension("resultat.json");
  }
  if (Status s = write_file_via_tmp(out, outcome_json(o)); !s) {
    write_vdds_log_line("error", "push : " + s.error());
    return 1;
  }
  return 0;
}

}  // namespace zv::vdds
