/*
 * Keeps the program's windows by label and forwards their operations to a replaceable backend. A
 * Window starts on an in-memory backend that only tracks flags. WindowManager::create registers
 * it, then swaps in the factory's backend, or without a factory posts a simulated page load.
 * Operations that change a window are first recorded in its ops list, which refuses them once the
 * window is closed. A closed window stays in the map, where list still shows it and get does not,
 * until its label is reused.
 */
#include "zelvio/host/windows.h"

#include <cstdlib>

#include "zelvio/host/assets.h"
#include "zelvio/host/screen.h"

namespace zv::host {
namespace {

// Answers from flags guarded by its own mutex. Every method keeps one rule: focused_ is true only
// while visible_ and focusable_ both are.
class HeadlessWindow : public WindowBackend {
 public:
  explicit HeadlessWindow(const WindowConfig& cfg)
      : visible_(cfg.visible),
        focused_(cfg.visible && cfg.focused),
        takes_focus_(cfg.focused),
        maximized_(cfg.maximized) {}

  Result<bool> is_visible() override {
    std::lock_guard l(m_);
    return visible_;
  }
  Status show() override {
    std::lock_guard l(m_);
    visible_ = true;
    // Showing a window that may take the focus gives it the focus, as a desktop would.
    if (focusable_ && takes_focus_) focused_ = true;
    return {};
  }
  Status hide() override {
    std::lock_guard l(m_);
    visible_ = focused_ = false;
    return {};
  }
  Status close() override { return hide(); }
  Status maximize() override {
    std::lock_guard l(m_);
    maximized_ = true;
    minimized_ = false;
    return {};
  }
  Status set_focus() override {
    std::lock_guard l(m_);
    if (focusable_ && visible_) focused_ = true;
    return {};
  }
  Status set_focusable(bool focusable) override {
    std::lock_guard l(m_);
    focusable_ = focusable;
    if (!focusable) focused_ = false;
    return {};
  }
  Status unminimize() override {
    std::lock_guard l(m_);
    minimized_ = false;
    return {};
  }
  // No monitor of its own: the primary screen stands for the window's.
  Result<std::optional<MonitorSize>> monitor_size() override {
    ZV_TRY(auto size, primary_screen_size());
    return std::optional<MonitorSize>(size);
  }
  json state() override {
    std::lock_guard l(m_);
    return json{{"visible", visible_},
                {"focused", focused_},
                {"focusable", focusable_},
                {"maximized", maximized_},
                {"minimized", minimized_}};
  }

 private:
  std::mutex m_;
  // takes_focus_ keeps the configured wish for later calls of show, while focusable_ can change at
  // run time.
  bool visible_, focused_, takes_focus_, focusable_ = true, maximized_, minimized_ = false;
};

}  // namespace

std::unique_ptr<WindowBackend> headless_window_backend(const WindowConfig& cfg) {
  return std::make_unique<HeadlessWindow>(cfg);
}

// Reads cfg_ because cfg has been moved from, so the class must declare cfg_ before backend_.
Window::Window(WindowConfig cfg) : cfg_(std::move(cfg)), backend_(headless_window_backend(cfg_)) {}

// Checks and appends under one lock, released before the backend is called. The entry stays even
// if the backend then fails.
Status Window::record(const char* op) {
  std::lock_guard l(m_);
  if (closed_) return fail("window closed");
  ops_.emplace_back(op);
  return {};
}

Result<bool> Window::is_visible() const {
  if (closed()) return fail("window closed");
  return backend_->is_visible();
}

Status Window::show() {
  ZV_TRY_VOID(record("show"));
  return backend_->show();
}

Status Window::hide() {
  ZV_TRY_VOID(record("hide"));
  return backend_->hide();
}

Status Window::close() {
  // Recording comes first: after mark_closed it would be refused, which is also how a second close
  // fails. The window counts as closed even if the backend's close fails.
  ZV_TRY_VOID(record("close"));
  mark_closed();
  return backend_->close();
}

Status Window::maximize() {
  ZV_TRY_VOID(record("maximize"));
  return backend_->maximize();
}

Status Window::set_focus() {
  ZV_TRY_VOID(record("set_focus"));
  return backend_->set_focus();
}

Status Window::set_focusable(bool focusable) {
  ZV_TRY_VOID(record(focusable ? "set_focusable(true)" : "set_focusable(false)"));
  return backend_->set_focusable(focusable);
}

Status Window::unminimize() {
  ZV_TRY_VOID(record("unminimize"));
  return backend_->unminimize();
}

Result<std::optional<MonitorSize>> Window::monitor_size() const {
  if (closed()) return fail("window closed");
  return backend_->monitor_size();
}

bool Window::closed() const {
  std::lock_guard l(m_);
  return closed_;
}

void Window::mark_closed() {
  std::lock_guard l(m_);
  closed_ = true;
}

json Window::state() const {
  // The backend is asked before m_ is taken, so the window's lock is not held during that call.
  json out = backend_->state();
  std::lock_guard l(m_);
  out["label"] = cfg_.label;
  out["url"] = cfg_.url;
  out["title"] = cfg_.title;
  out["width"] = cfg_.width;
  out["height"] = cfg_.height;
  out["background"] = cfg_.background;
  out["closed"] = closed_;
  // Overrides the backend's flags, which were read earlier and may predate the close.
  if (closed_) out["visible"] = out["focused"] = false;
  out["ops"] = ops_;
  return out;
}

WindowManager::WindowManager(std::function<void(std::function<void()>)> post)
    : post_(std::move(post)) {
  const char* v = std::getenv("ZELVIO_HEADLESS_PAGE_LOAD");
  // Only the exact value "0" turns the simulated page loads off; an empty value or "false" does
  // not.
  if (v && std::string(v) == "0") page_loads_ = false;
}

Result<std::shared_ptr<Window>> WindowManager::create(WindowConfig cfg, PageLoadHandler on_load) {
  if (!find_asset(cfg.url)) return fail("page not found in the embedded assets: " + cfg.url);
  auto w = std::make_shared<Window>(cfg);
  {
    std::lock_guard l(m_);
    auto it = windows_.find(cfg.label);
    // The label of a closed window may be taken again; the new entry then replaces the old one.
    // closed() takes the window's lock inside the manager's, so keep that order elsewhere.
    if (it != windows_.end() && !it->second->closed())
      return fail("a window with label `" + cfg.label + "` already exists");
    windows_[cfg.label] = w;
  }
  // Runs without m_ held, with the label already reserved. The factory receives on_load, so the
  // posted events below are for headless windows only.
  if (factory_) {
    auto b = factory_(w, on_load);
    if (!b) {
      std::lock_guard l(m_);
      windows_.erase(cfg.label);
      return fail(b.error());
    }
    w->set_backend(std::move(b).value());
    return w;
  }
  if (on_load && page_loads_) {
    // The task holds its own reference to the window, which keeps it alive until both events are
    // delivered.
    post_([w, on_load] {
      on_load(*w, PageLoad::Started);
      on_load(*w, PageLoad::Finished);
    });
  }
  return w;
}

std::shared_ptr<Window> WindowManager::get(const std::string& label) const {
  std::lock_guard l(m_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->closed()) return nullptr;
  return it->second;
}

json WindowManager::list() const {
  // Copies the pointers so that state(), which calls into the backends, runs without the manager's
  // lock.
  std::vector<std::shared_ptr<Window>> all;
  {
    std::lock_guard l(m_);
    for (const auto& [label, w] : windows_) all.push_back(w);
  }
  json out = json::array();
  for (const auto& w : all) out.push_back(w->state());
  return out;
}

void WindowManager::set_activation_token(std::string token) {
  std::lock_guard l(m_);
  activation_token_ = std::move(token);
}

std::string WindowManager::take_activation_token() {
  std::lock_guard l(m_);
  // A token is handed out once: the next take gets an empty string unless another was set.
  return std::exchange(activation_token_, std::string());
}

}  // namespace zv::host
