// zelvio:// links from the first command line, from the deep-link facility and from later
// launches, and how they are written to the log (their query may name a patient).
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "shell.h"
#include "zelvio/core/log.h"
#include "zelvio/core/sync.h"
#include "zelvio/envoi/package_argument.h"
#include "zelvio/shell/shell_states.h"

namespace zv::shell {
namespace {

constexpr std::string_view kScheme = "zelvio://";
constexpr const char* kNewUrlEvent = "deep-link://new-url";
constexpr auto kDuplicateWindow = std::chrono::milliseconds(500);

// Letter case counts: "ZELVIO://" is not a deep link.
bool is_deep_link_text(std::string_view s) { return s.substr(0, kScheme.size()) == kScheme; }

// ["a", "b"], with backslashes and double quotes escaped.
std::string format_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char ch : items[i]) {
      if (ch == '\\' || ch == '"') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::string redacted_list(const std::vector<std::string>& items) {
  std::vector<std::string> r;
  r.reserve(items.size());
  for (const auto& s : items) r.push_back(redact_deep_link_for_log(s));
  return format_list(r);
}

// A JSON array of URL texts, each in its standard form; nothing when any element is not one.
std::optional<std::vector<std::string>> read_url_array(const json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& e : payload) {
    if (!e.is_string()) return std::nullopt;
    auto u = serialize_url(e.get_ref<const std::string&>());
    if (!u) return std::nullopt;
    urls.push_back(std::move(*u));
  }
  return urls;
}

void hold_url(const host::App& app, const std::string& url) {
  if (auto st = app.try_state<StartupDeepLinkState>()) *st->url.lock_ignoring_poison() = url;
}

struct LastAccepted {
  std::string url;
  std::chrono::steady_clock::time_point at;
};

// The listener's filter, kept as a state so that a second launch can hand its links to the
// listener alone: the listener's own emission is then the page's one announcement.
struct DeepLinkFilter {
  explicit DeepLinkFilter(LastAccepted first) : last(std::move(first)) {}
  Mutex<LastAccepted> last;
};

void on_deep_link_url(const host::App& app, DeepLinkFilter& filter, const json& payload) {
  auto urls = read_url_array(payload);
  if (!urls) return;
  ZV_INFO(kRootTarget, "[DeepLink] on_open_url fired: {}", redacted_list(*urls));
  if (urls->empty()) return;
  const std::string& url = urls->front();
  {
    auto last = filter.last.lock_ignoring_poison();
    auto now = std::chrono::steady_clock::now();
    if (last->url == url && now - last->at < kDuplicateWindow) {
      ZV_INFO(kRootTarget, "[DeepLink] URL dupliquée ignorée: {}", redact_deep_link_for_log(url));
      return;
    }
    last->url = url;
    last->at = now;
  }
  hold_url(app, url);
  // Reaches this listener again, which drops it as a duplicate; no lock is held here.
  (void)app.emit(kNewUrlEvent, json::array({url}));
}

Result<json> get_startup_deeplink(cmd::Ctx& c) {
  auto state = c.state<StartupDeepLinkState>("state");
  auto url = std::exchange(*state->url.lock_ignoring_poison(), std::nullopt);
  return url ? json(*url) : json(nullptr);
}

}  // namespace

void scan_command_line_deep_link(host::App app, const std::vector<std::string>& argv) {
  const std::string* found = nullptr;
  for (const auto& a : argv) {
    if (is_deep_link_text(a)) {
      found = &a;
      break;
    }
  }
  ZV_INFO(kRootTarget, "[DeepLink] Args CLI scannés: {}", redacted_list(argv));
  if (found) {
    ZV_INFO(kRootTarget, "[DeepLink] URL trouvée dans les args CLI: {}",
            redact_deep_link_for_log(*found));
    hold_url(app, *found);
  } else {
    ZV_INFO(kRootTarget, "[DeepLink] Aucune URL zelvio:// dans les args CLI");
  }
}

void register_deep_link_listener(host::App app) {
  // Backdated so that the first URL is never taken for a duplicate.
  auto filter = std::make_shared<DeepLinkFilter>(
      LastAccepted{{}, std::chrono::steady_clock::now() - std::chrono::seconds(10)});
  app.manage(filter);
  // The listener is stored in the application and runs only from its emissions, so a handle
  // that does not own the application is enough, and keeps it from owning itself.
  host::App self(std::shared_ptr<host::AppCore>(std::shared_ptr<void>(), app.core()));
  app.listen(kNewUrlEvent,
             [self, filter](const json& payload) { on_deep_link_url(self, *filter, payload); });
}

void on_second_instance(host::App app, const std::vector<std::string>& argv,
                        const std::string& cwd) {
  ZV_INFO(kRootTarget, "Single instance: received args {}", redacted_list(argv));

  // A relative package path names a file in the second launch's folder, not in ours.
  std::vector<std::string> paths;
  paths.reserve(argv.size());
  for (const auto& a : argv) {
    std::filesystem::path p(a);
    bool resolve = !cwd.empty() && !is_deep_link_text(a) && p.is_relative();
    paths.push_back(resolve ? (std::filesystem::path(cwd) / p).string() : a);
  }
  if (auto pkg = envoi::find_package_argument(paths)) {
    ZV_INFO(kRootTarget, "Single instance: envoi reçu ouvert");
    (void)app.emit("envoi:fichier-ouvert", json(pkg->string()));
  }

  for (const auto& a : argv) {
    if (!is_deep_link_text(a)) continue;
    ZV_INFO(kRootTarget, "Single instance: deeplink URL found: {}", redact_deep_link_for_log(a));
    // Emitting it here as well would bring the page the link twice.
    if (auto filter = app.try_state<DeepLinkFilter>())
      on_deep_link_url(app, *filter, json::array({a}));
    else
      (void)app.emit(kNewUrlEvent, json::array({a}));
  }

  if (auto main = app.windows().get("main")) {
    (void)main->set_focus();
    (void)main->unminimize();
  }
}

void register_deep_link_commands(cmd::Registry& r) {
  r.add("get_startup_deeplink", cmd::Mode::Sync, &get_startup_deeplink);
}

}  // namespace zv::shell
