/*
 * Takes a patient from an exchange file, starts the application with a deep link and answers in
 * the same file. transfer_patient_to_app drives the steps: read_patient refuses incomplete
 * requests, the optional fields are added, the system token is derived from PVS, and patient_link
 * builds the address. The answer level is 1 for a refused request, 2 when the application is not
 * found or does not start, and 0 on success. The link written to the log is built separately and
 * leaves out the names and the birth date.
 */
#include "transfer.h"

#include <chrono>

#include "launch.h"
#include "log.h"
#include "prxnr.h"
#include "text.h"

namespace zv::vdds {

namespace {

// Counted in characters, not bytes, so accented letters do not use up the limit faster.
constexpr size_t kMaxPatid = 50;
constexpr const char* kAppMissing = "Zelvio introuvable sur ce poste";

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// The checks of the request, in order; the first failure is the refusal text.
Result<PatientRequest> read_patient(const IniFile& file) {
  if (!file.has_section("PATIENT")) return fail("section [PATIENT] absente");
  PatientRequest p;
  p.patid = patient_field(file, "PATID");
  // patient_field trims, so a value made only of blanks is refused like a missing one.
  if (p.patid.empty()) return fail("PATID manquant");
  const size_t n = char_count(p.patid);
  if (n > kMaxPatid)
    return fail("PATID trop long (" + std::to_string(n) + " > " + std::to_string(kMaxPatid) + ")");
  // Lengths from 13 to 50 only leave a warning; the request goes on.
  if (n >= 13)
    write_vdds_log_line("warn", "PATID de " + std::to_string(n) +
                                    " caractères (la spec en prévoit 12 au plus) : accepté");
  p.nom = patient_field(file, "LASTNAME");
  p.prenom = patient_field(file, "FIRSTNAME");
  if (p.nom.empty()) return fail("LASTNAME manquant");
  if (p.prenom.empty()) return fail("FIRSTNAME manquant");
  return p;
}

}  // namespace

std::string patient_field(const IniFile& file, std::string_view key) {
  // An absent key and a blank value both become an empty string, so callers need a single empty()
  // test.
  return trim(file.get("PATIENT", key).value_or(""));
}

std::string map_pvs_to_system_token(std::string_view pvs) {
  const std::string name = unicode_lower(trim(pvs));
  // A match anywhere in the lower-cased name is enough, and a name that holds both words gives
  // "julie" because it is tested first.
  if (name.find("julie") != std::string::npos) return "julie";
  if (name.find("logos") != std::string::npos) return "logos";
  std::string slug;
  // A dash is written only when another letter or digit follows, so runs of other characters
  // shrink to one dash and none stands at either end. "Cab Été (2)" becomes "vdds-cab-t-2", since
  // accented letters are not ASCII and count as separators.
  bool pending_dash = false;
  for (char32_t c : decode_utf8(name)) {
    if (is_ascii_alnum(c)) {
      if (pending_dash) slug.push_back('-');
      pending_dash = false;
      slug.push_back(static_cast<char>(c));
    } else if (!slug.empty()) {
      pending_dash = true;
    }
  }
  return slug.empty() ? "vdds" : "vdds-" + slug;
}

bool is_all_capitals(std::string_view text) {
  // Text without any letter, such as an empty value or digits alone, does not count as capitals.
  bool letter = false;
  for (char32_t c : decode_utf8(text)) {
    if (is_lowercase(c)) return false;
    letter = letter || is_letter(c);
  }
  return letter;
}

std::string date_shape_for_log(std::string_view text) {
  std::string out;
  for (char32_t c : decode_utf8(text)) {
    if (is_ascii_digit(c))
      out.push_back('9');
    else if (is_letter(c))
      out.push_back('A');
    else
      append_utf8(out, c);
  }
  return out;
}

std::optional<std::string> read_birthday(std::string_view value) {
  const std::string t = trim(value);
  std::string d;
  for (char c : t) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  // The digits are read year first, whatever separates them: "1980-05-17" has 8 digits in 10 bytes
  // and passes, "1980-5-17" has only 7 digits and gives none. "17.05.1980" passes here but reads
  // as year 1705 and fails the range below.
  if (d.size() != 8 || (t.size() != 8 && t.size() != 10)) return std::nullopt;
  // The parts hold nothing but digits and have fixed lengths, so stoi cannot throw.
  const int year = std::stoi(d.substr(0, 4)), month = std::stoi(d.substr(4, 2)),
            day = std::stoi(d.substr(6, 2));
  if (year < 1850 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31)
    return std::nullopt;
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
}

std::string patient_link(const PatientRequest& p) {
  std::string link = "zelvio://patient?id=" + encode_link_value(p.patid) +
                     "&system=" + encode_link_value(p.system) + "&nom=" + encode_link_value(p.nom) +
                     "&prenom=" + encode_link_value(p.prenom);
  // Optional parts are left out of the link altogether when they have no value, rather than sent
  // empty.
  if (p.naissance) link += "&naissance=" + encode_link_value(*p.naissance);
  if (p.prxnr) link += "&prxnr=" + encode_link_value(*p.prxnr);
  if (p.info) link += "&info=1";
  return link;
}

void write_patient_answer(const fs::path& path, IniFile& file, int level,
                          const std::optional<std::string>& text) {
  // The keys are set in memory and the file is then saved whole. A failed save is only logged, so
  // the caller cannot tell that the answer is missing.
  set_answer_keys(file, "PATIENT", level, text);
  if (Status s = file.save(path); !s)
    write_vdds_log_line("error",
                        "réponse impossible dans " + display(path.string()) + " : " + s.error());
}

void transfer_patient_to_app(const fs::path& path, IniFile& file) {
  const auto start = std::chrono::steady_clock::now();
  write_vdds_log_line("info", "PATDATIMPORT " + display(path.string()));
  auto checked = read_patient(file);
  if (!checked) {
    write_vdds_log_line("error", "transfert refusé : " + checked.error());
    write_patient_answer(path, file, 1, checked.error());
    return;
  }
  PatientRequest p = std::move(checked).value();
  if (const std::string b = patient_field(file, "BIRTHDAY"); !b.empty()) {
    // An unreadable date does not refuse the patient: the link goes without it, and the log shows
    // the form of the value but not its digits.
    p.naissance = read_birthday(b);
    if (!p.naissance)
      write_vdds_log_line("warn", "BIRTHDAY illisible (forme « " + date_shape_for_log(b) +
                                      " ») : transmis sans date");
  }
  const std::string pvs = patient_field(file, "PVS");
  if (pvs.empty())
    write_vdds_log_line("warn", "PVS absent : logiciel de gestion inconnu, jeton « vdds »");
  if (std::string prxnr = patient_field(file, "PRXNR"); !prxnr.empty()) p.prxnr = std::move(prxnr);
  const std::string info = patient_field(file, "INFO");
  // Only these three spellings count; "True" leaves the flag off.
  p.info = info == "true" || info == "TRUE" || info == "1";
  p.system = map_pvs_to_system_token(pvs);
  // This only warns, and the fields are not swapped. Both tests are needed, because a file written
  // entirely in capitals says nothing about the order.
  if (is_all_capitals(p.prenom) && !is_all_capitals(p.nom))
    write_vdds_log_line("warn", "patient " + p.patid + " (" + p.system +
                                    ") : LASTNAME / FIRSTNAME probablement inversés (prénom en "
                                    "capitales) — transmis tels quels");
  // Runs before the application is looked up, so it happens even when the start fails later.
  remember_prxnr(pvs, p.patid, p.prxnr);

  // Built apart from patient_link on purpose: the full link carries the names and the birth date
  // and must not be logged in its place.
  std::string shown = "zelvio://patient?id=" + encode_link_value(p.patid) +
                      "&system=" + encode_link_value(p.system);
  if (p.prxnr) shown += "&prxnr=" + encode_link_value(*p.prxnr);
  shown += std::string(" (nom, prénom") +
           (p.naissance ? ", naissance" : " ; sans date de naissance") + " masqués)";
  write_vdds_log_line("info", "patient " + p.patid + " (" + p.system + ") → " + shown);

  auto exe = locate_app_exe();
  if (!exe) {
    write_vdds_log_line("error", exe.error());
    write_patient_answer(path, file, 2, std::string(kAppMissing));
    return;
  }
  // The application is started before the answer, so that READY=1 never reports a start that
  // was refused.
  auto pid = launch_app_with_link(*exe, patient_link(p));
  // Taken before the answer is written, so the success line can tell the start time from the
  // total, which includes saving the file.
  const long long t2 = elapsed_ms(start);
  if (!pid) {
    write_vdds_log_line("error", pid.error());
    // The exchange file gets the same text as when no program was found; the actual cause stands
    // only in the log.
    write_patient_answer(path, file, 2, std::string(kAppMissing));
    return;
  }
  write_patient_answer(path, file, 0, std::nullopt);
  const long long t1 = elapsed_ms(start);
  write_vdds_log_line("info", "accepté en " + std::to_string(t1) + " ms ; " +
                                  display(exe->string()) + " lancé (pid " + std::to_string(*pid) +
                                  ") à " + std::to_string(t2) + " ms");
}

}  // namespace zv::vdds
