/*
 * Builds the list of platform plugins, each a name with optional JSON commands and an optional
 * init step. The os, store and process commands keep no state of their own between calls: a store
 * command loads its file anew, and one that changes it saves before answering. The single-instance
 * init decides whether this process carries on or hands its arguments to a running one and exits.
 * The object it registers on success is the one a restart later looks up to release.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "shell.h"
#include "zelvio/host/kvstore.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/process.h"
#include "zelvio/host/single_instance.h"
#include "zelvio/host/updater.h"

namespace zv::shell {
namespace {

host::Plugin os_plugin() {
  host::Plugin p{"os", {}, {}};
  p.commands["platform"] = [](host::App, const json&) -> Result<json> { return json("linux"); };
  p.commands["arch"] = [](host::App, const json&) -> Result<json> {
    // Zeroed first, so a failed uname gives an empty string.
    utsname u{};
    ::uname(&u);
    return json(std::string(u.machine));
  };
  p.commands["version"] = [](host::App, const json&) -> Result<json> {
    utsname u{};
    ::uname(&u);
    // This is the kernel's release, not the distribution's version.
    return json(std::string(u.release));
  };
  p.commands["locale"] = [](host::App, const json&) -> Result<json> {
    // LC_ALL overrides the others, as in the C library; a variable set but empty counts as unset.
    // The value goes out unparsed, e.g. "fr_FR.UTF-8" with its encoding suffix.
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* s = std::getenv(v); s && *s) return json(std::string(s));
    return json(nullptr);
  };
  return p;
}

// Per-user store files, by file name inside the application's data folder.
Result<host::KvStore> open_store(const json& args) {
  if (!args.contains("path") || !args["path"].is_string()) return fail("missing store path");
  std::filesystem::path name = args["path"].get<std::string>();
  // Only a bare file name passes: "a/b.json" fails on its parent path "a", while ".." has no
  // parent path and needs its own test.
  if (name.empty() || name.has_parent_path() || name.is_absolute() || name == "." || name == "..")
    return fail("invalid store path");
  ZV_TRY(auto dir, host::app_data_dir());
  return host::KvStore::load(dir / name);
}

host::Plugin store_plugin() {
  host::Plugin p{"store", {}, {}};
  p.commands["get"] = [](host::App, const json& a) -> Result<json> {
    ZV_TRY(auto s, open_store(a));
    // open_store has already refused arguments that are not an object, on which value() would
    // throw.
    auto v = s.get(a.value("key", ""));
    // A missing key and a stored null look the same to the caller.
    return v ? *v : json(nullptr);
  };
  p.commands["set"] = [](host::App, const json& a) -> Result<json> {
    ZV_TRY(auto s, open_store(a));
    s.set(a.value("key", ""), a.value("value", json()));
    ZV_TRY_VOID(s.save());
    return json(nullptr);
  };
  p.commands["delete"] = [](host::App, const json& a) -> Result<json> {
    ZV_TRY(auto s, open_store(a));
    bool had = s.erase(a.value("key", ""));
    ZV_TRY_VOID(s.save());
    return json(had);
  };
  p.commands["keys"] = [](host::App, const json& a) -> Result<json> {
    ZV_TRY(auto s, open_store(a));
    return json(s.keys());
  };
  return p;
}

host::Plugin single_instance_plugin(const std::vector<std::string>& argv) {
  host::Plugin p{"single-instance", {}, {}};
  // argv is copied because init runs after the caller's reference may have ended.
  p.init = [argv](host::App app) -> Status {
    auto si = std::make_shared<host::SingleInstance>("zelvio");
    char cwd[4096];
    std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    // The callback only queues the work, so the windows are touched on the event loop.
    ZV_TRY(bool first, si->acquire(argv, here, [app](host::SecondLaunch s) {
      app.run_on_main([app, s] {
        app.windows().set_activation_token(s.startup_id);
        on_second_instance(app, s.argv, s.cwd);
      });
    }));
    if (!first) {
      // Without this line a launch that handed over looks like one that did nothing. An
      // instance of an earlier version answers without its pid.
      const long pid = si->running_pid();
      std::cout << "Zelvio: already running"
                << (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "")
                << ": arguments handed over through " << si->socket_path().string() << std::endl;
      // A hand-over is a normal end: code 0 and a success status, with nothing registered.
      app.exit(0);
      return {};
    }
    // Keeps the registration alive once init returns.
    app.manage(si);
    return {};
  };
  return p;
}

host::Plugin process_plugin() {
  host::Plugin p{"process", {}, {}};
  p.commands["exit"] = [](host::App app, const json& a) -> Result<json> {
    app.cleanup_before_exit();
    app.exit(a.value("code", 0));
    return json(nullptr);
  };
  return p;
}

}  // namespace

std::vector<host::Plugin> platform_plugins(const std::vector<std::string>& argv) {
  std::vector<host::Plugin> out;
  out.push_back(os_plugin());
  // Plugins with empty braces register a name only, without commands or init.
  out.push_back(host::Plugin{"http", {}, {}});
  out.push_back(store_plugin());
  out.push_back(host::Plugin{"deep-link", {}, {}});
  out.push_back(single_instance_plugin(argv));
  out.push_back(host::dialog_plugin());
  out.push_back(host::Plugin{"fs", {}, {}});
  out.push_back(host::updater_plugin());
  out.push_back(process_plugin());
  out.push_back(host::Plugin{"shell", {}, {}});
  return out;
}

}  // namespace zv::shell
