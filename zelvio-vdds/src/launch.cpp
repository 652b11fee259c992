/*
 * Finds the application's executable, starts child processes and collects their exit codes. Both
 * launch functions go through spawn, which they call with a different folder and session choice
 * and which returns without waiting; the process id it gives is what reap_if_ended takes later.
 */
#include "launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "log.h"
#include "platform.h"
#include "text.h"

extern char** environ;

namespace zv::vdds {

Result<fs::path> locate_app_exe() {
  // A set variable that names no regular file is logged and then passed over, so a stale value
  // does not stop the launch.
  if (auto v = env_text("ZELVIO_EXE")) {
    if (is_file(*v)) return fs::path(*v);
    write_vdds_log_line("warn", "ZELVIO_EXE=" + *v + " introuvable, repli sur l'exécutable frère");
  }
  auto self = current_exe();
  if (!self) return fail("current_exe : " + self.error());
  const fs::path dir = self->parent_path();
  if (dir.empty()) return fail("exécutable sans dossier parent");
  const fs::path app = dir / "zelvio";
  if (is_file(app)) return app;
  return fail("zelvio introuvable à côté de " + display(dir.string()));
}

namespace {

// posix_spawn with this process's environment and streams; optionally in another folder and a
// session of its own.
Result<pid_t> spawn(const fs::path& exe, const std::vector<std::string>& args, const fs::path& dir,
                    bool new_session) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = exe.string();
  // posix_spawn wants writable strings, hence the copy. argv points into words and program, so
  // neither may change after this.
  std::vector<std::string> words = args;
  std::vector<char*> argv{program.data()};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return fail("lancement de " + display(program) + " : " + errno_text(rc));
  return pid;
}

}  // namespace

Result<pid_t> launch_app_with_link(const fs::path& exe, const std::optional<std::string>& link) {
  std::vector<std::string> args;
  if (link) args.push_back(*link);
  return spawn(exe, args, exe.parent_path(), true);
}

Result<pid_t> spawn_program(const fs::path& exe, const std::vector<std::string>& args) {
  return spawn(exe, args, {}, false);
}

// waitpid gives 0 while the child runs and -1 on an error; both yield none, as does a second call
// after the child was collected. A child killed by signal 9 gives 137.
std::optional<int> reap_if_ended(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string encode_link_value(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, where each byte becomes three characters: "é" turns into %C3%A9.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace zv::vdds
