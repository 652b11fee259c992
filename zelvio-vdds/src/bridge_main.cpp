/*
 * Turns the command line into one action and its outcome into the process exit code.
 * vdds_bridge_main opens the log and passes the arguments to run_bridge_command, which tries the
 * fixed command words, then an image identifier, and takes whatever is left as the path of an
 * exchange file. For such a file the sections present choose the transfer to run.
 */
#include "bridge_main.h"

#include <cstdlib>

#include "export.h"
#include "fake_pvs.h"
#include "ini.h"
#include "log.h"
#include "mmoid.h"
#include "platform.h"
#include "push.h"
#include "registry.h"
#include "romexis.h"
#include "simulate.h"
#include "text.h"
#include "transfer.h"

namespace zv::vdds {

// The command names are repeated as literals in run_bridge_command, so a command added or renamed
// there must be changed here too.
const char* const kUsageText =
    "zelvio-vdds — wrapper VDDS-media pour Zelvio\n"
    "  zelvio-vdds <fichier.ini>   module VDDS ([PATIENT] / [PATID] / [MMOIDS])\n"
    "  zelvio-vdds ZELVIO<hex>     ouvrir Zelvio sur une image (MMOVIEW)\n"
    "  zelvio-vdds --register      enregistrer Zelvio dans VDDS_MMI.INI (admin)\n"
    "  zelvio-vdds --unregister    retirer l'enregistrement (admin)\n"
    "  zelvio-vdds --status        état de l'intégration\n"
    "  zelvio-vdds targets <sortie.json>   logiciels de gestion du poste et ce qu'ils acceptent\n"
    "  zelvio-vdds push <demande.json>     envoyer des images à un logiciel de gestion (niveau 6)\n"
    "  zelvio-vdds romexis --fichier \"%O\" [--liste \"%S\"] [--dossier \"%W\"] --ext \"%E\" "
    "[--rid \"%P\"] [--naissance \"%U\"]\n"
    "                       radio envoyée par le bouton « Lancement Generic 2D » de Romexis\n"
    "  zelvio-vdds simulate [--stage 1|3|4|5|6] [--patid N] [--lastname X] [--firstname Y]\n"
    "                       [--birthday CCYYMMDD] [--pvs NOM] [--prxnr N] [--info]\n"
    "                       [--mmoid ID]... [--date CCYYMMDD] [--no-thumbs] [--exe MODULE] "
    "[--dir DOSSIER]\n"
    "                       [--keep] [--timeout-ms N]\n"
    "                       niveau 6 (registre de test ZELVIO_VDDS_INI obligatoire) :\n"
    "                       [--direct] [--fake ok|erreur|muet] [--count N]";

namespace {

// Has no result to return: an unreadable file or one without a known section is only logged.
void route_exchange_file(const std::string& arg) {
  const fs::path path = arg;
  const std::string shown = display(arg);
  auto loaded = IniFile::load(path);
  if (!loaded) {
    write_vdds_log_line("error",
                        "fichier de transfert illisible " + shown + " : " + loaded.error());
    return;
  }
  IniFile file = std::move(loaded).value();
  write_vdds_log_line("info", "requête " + shown + " :\n" + file.summary());
  // The fake module is a test peer: outside a test registry a stray variable must never make
  // this program take (delete) the files a media list names.
  const std::string fake = unicode_lower(trim(env_text("ZELVIO_VDDS_FAKE_PVS").value_or("")));
  if (!fake.empty() && test_registry_path() && file.has_section("PATID") &&
      file.has_section("MMOS")) {
    run_fake_practice_software(path, file, fake);
    return;
  }
  // The order decides when several sections are present: a file with both PATID and MMOIDS is
  // treated as a media list request, and PATIENT wins over both.
  if (file.has_section("PATIENT")) {
    transfer_patient_to_app(path, file);
  } else if (file.has_section("PATID")) {
    write_vdds_log_line("info", "MMOINFEXPORT " + shown);
    export_patient_media_list(path, file);
  } else if (file.has_section("MMOIDS")) {
    write_vdds_log_line("info", "MMOEXPORT " + shown);
    export_selected_media(path, file);
  } else {
    write_vdds_log_line(
        "warn",
        "fichier " + shown + " sans section connue ([PATIENT], [PATID] ou [MMOIDS]) : ignoré");
  }
}

}  // namespace

// Maps a Status to an exit code, 0 or 1, and logs the error text, so the commands that return a
// Status need not log their final error.
int report_result(const Status& result) {
  if (result) return 0;
  write_vdds_log_line("error", result.error());
  return 1;
}

int run_bridge_command(const std::vector<std::string>& args) {
  // The empty test must come first, as args[0] does not exist without arguments.
  if (args.empty() || args[0] == "-h" || args[0] == "/?" || args[0] == "--help") {
    write_vdds_log_line("out", kUsageText);
    return 0;
  }
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "targets") return run_targets_command(rest);
  if (cmd == "push") return run_push_command(rest);
  if (cmd == "romexis") return forward_romexis_image(rest);
  if (cmd == "simulate") return run_simulation(rest);
  if (cmd == "--status") return report_result(print_integration_status());
  if (cmd == "--register") {
    // The path of the running program is what gets registered, so registration stops with code 1
    // if it cannot be determined.
    auto exe = current_exe();
    if (!exe) {
      write_vdds_log_line("error", "current_exe : " + exe.error());
      return 1;
    }
    return report_result(register_in_vdds_registry(display(exe->string())));
  }
  if (cmd == "--unregister") return report_result(unregister_from_vdds_registry());
  if (is_mmoid_argument(cmd)) return open_image_in_app(cmd);
  // Any word not matched above ends up here, even a mistyped option, so a new command must be
  // tested before this line. The exit code is 0 whatever becomes of the file.
  route_exchange_file(cmd);
  return 0;
}

void vdds_bridge_main(int argc, char** argv) {
  // Opened before anything else because the commands report through the log, usage text included.
  open_vdds_log();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Ends the process here, so control does not return to main.
  std::exit(run_bridge_command(args));
}

}  // namespace zv::vdds
