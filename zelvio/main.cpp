// The desktop application's entry: reads the host's own options and hands over to the shell.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "zelvio/host/desktop/desktop.h"
#include "zelvio/shell/run.h"

namespace {

constexpr const char* kUsage =
    "Usage : zelvio [--bridge CHEMIN] [--frontend desktop|headless] [zelvio://… | "
    "FICHIER.zelvio]…\n"
    "  --bridge CHEMIN      socket du pont de commandes (sinon ZELVIO_BRIDGE)\n"
    "  --frontend MODE      desktop (fenêtres) ou headless (sans fenêtre)\n"
    "  -h, --help           cette aide, sans rien ouvrir\n"
    "Un lien zelvio:// ou un envoi .zelvio donné en argument est ouvert au démarrage (ou remis\n"
    "au programme déjà lancé).\n";

[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "zelvio : " << text << " (zelvio --help pour l'aide)\n";
  ::_exit(2);
}

// GTK and WebKit are most of what the dynamic linker does at a start: the desktop front end is
// a module, opened only when a display may be there, so that a headless run never loads them.
zv::Result<std::unique_ptr<zv::host::Frontend>> open_desktop_module() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    return zv::fail("no display: GTK could not open one");
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto path =
      (ec ? std::filesystem::path(".") : exe.parent_path()) / zv::host::kDesktopModuleFile;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return zv::fail(std::string("desktop front end: ") + ::dlerror());
  auto entry = reinterpret_cast<zv::host::DesktopModuleEntry>(
      ::dlsym(module, zv::host::kDesktopModuleEntry));
  if (!entry) return zv::fail(std::string("desktop front end: ") + ::dlerror());
  zv::Result<std::unique_ptr<zv::host::Frontend>> out = zv::fail("desktop front end: no answer");
  entry(&out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc keeps up to eight arenas per core, and pages that the import threads freed stay in
  // them; two arenas keep resident memory near what is in use. MALLOC_ARENA_MAX, when set, wins.
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);
  zv::shell::RunArgs args;
  for (int i = 0; i < argc; ++i) args.argv.emplace_back(argv[i]);
  if (const char* b = std::getenv("ZELVIO_BRIDGE")) args.bridge_path = b;
  // "--bridge PATH" and "--frontend desktop|headless" are the host's own options; the bridge
  // option wins over the environment. Neither is passed on as an argument of the application
  // (deep links and package files are looked for in the rest). Help and a mistyped option are
  // answered before anything opens: a run that went on would take the user's home and ports.
  for (std::size_t i = 1; i < args.argv.size();) {
    const std::string& opt = args.argv[i];
    if (opt == "--help" || opt == "-h") {
      std::cout << kUsage;
      std::cout.flush();
      ::_exit(0);
    }
    if (opt.empty() || opt[0] != '-') {
      ++i;
      continue;
    }
    if (opt != "--bridge" && opt != "--frontend") usage_error("option inconnue : " + opt);
    if (i + 1 >= args.argv.size()) usage_error(opt + " attend une valeur");
    if (opt == "--bridge") {
      args.bridge_path = args.argv[i + 1];
    } else {
      auto choice = zv::host::parse_frontend_choice(args.argv[i + 1]);
      if (!choice) {
        std::cerr << "--frontend: expected desktop or headless, got \"" << args.argv[i + 1]
                  << "\"\n";
        ::_exit(101);
      }
      args.frontend = *choice;
    }
    args.argv.erase(args.argv.begin() + long(i), args.argv.begin() + long(i) + 2);
  }
  args.desktop = &open_desktop_module;
  int code = zv::shell::run(args);
  std::cout.flush();
  std::fflush(nullptr);
  // Tasks and threads end with the process; no destructor waits for them.
  ::_exit(code);
}
