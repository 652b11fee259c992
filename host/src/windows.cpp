#include "zelvio/host/windows.h"

#include <cstdlib>

#include "zelvio/host/assets.h"

namespace zv::host {

Window::Window(WindowConfig cfg)
    : cfg_(std::move(cfg)),
      visible_(cfg_.visible),
      focused_(cfg_.visible && cfg_.focused),
      maximized_(cfg_.maximized) {}

Status Window::record(const char* op) {
  if (closed_) return fail("window closed");
  ops_.emplace_back(op);
  return {};
}

Result<bool> Window::is_visible() const {
  std::lock_guard l(m_);
  if (closed_) return fail("window closed");
  return visible_;
}

Status Window::show() {
  std::lock_guard l(m_);
  ZV_TRY_VOID(record("show"));
  visible_ = true;
  // Showing a window that may take the focus gives it the focus, as a desktop would.
  if (focusable_ && cfg_.focused) focused_ = true;
  return {};
}

Status Window::hide() {
  std::lock_guard l(m_);
  ZV_TRY_VOID(record("hide"));
  visible_ = false;
  focused_ = false;
  return {};
}

Status Window::close() {
  std::lock_guard l(m_);
  ZV_TRY_VOID(record("close"));
  closed_ = true;
  visible_ = false;
  focused_ = false;
  return {};
}

Status Window::maximize() {
  std::lock_guard l(m_);
  ZV_TRY_VOID(record("maximize"));
  maximized_ = true;
  minimized_ = false;
  return {};
}

Status Window::set_focus() {
  std::lock_guard l(m_);
  ZV_TRY_VOID(record("set_focus"));
  if (focusable_ && visible_) focused_ = true;
  return {};
}

Status Window::set_focusable(bool focusable) {
  std::lock_guard l(m_);
  ZV_TRY_VOID(record(focusable ? "set_focusable(true)" : "set_focusable(false)"));
  focusable_ = focusable;
  if (!focusable) focused_ = false;
  return {};
}

Status Window::unminimize() {
  std::lock_guard l(m_);
  ZV_TRY_VOID(record("unminimize"));
  minimized_ = false;
  return {};
}

bool Window::closed() const {
  std::lock_guard l(m_);
  return closed_;
}

json Window::state() const {
  std::lock_guard l(m_);
  return json{{"label", cfg_.label},     {"url", cfg_.url},         {"title", cfg_.title},
              {"width", cfg_.width},     {"height", cfg_.height},   {"visible", visible_},
              {"focused", focused_},     {"focusable", focusable_}, {"maximized", maximized_},
              {"minimized", minimized_}, {"closed", closed_},       {"background", cfg_.background},
              {"ops", ops_}};
}

WindowManager::WindowManager(std::function<void(std::function<void()>)> post)
    : post_(std::move(post)) {
  const char* v = std::getenv("ZELVIO_HEADLESS_PAGE_LOAD");
  if (v && std::string(v) == "0") page_loads_ = false;
}

Result<std::shared_ptr<Window>> WindowManager::create(WindowConfig cfg, PageLoadHandler on_load) {
  if (!find_asset(cfg.url)) return fail("page not found in the embedded assets: " + cfg.url);
  auto w = std::make_shared<Window>(cfg);
  {
    std::lock_guard l(m_);
    auto it = windows_.find(cfg.label);
    if (it != windows_.end() && !it->second->closed())
      return fail("a window with label `" + cfg.label + "` already exists");
    windows_[cfg.label] = w;
  }
  if (on_load && page_loads_) {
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
  std::lock_guard l(m_);
  json out = json::array();
  for (const auto& [label, w] : windows_) out.push_back(w->state());
  return out;
}

}  // namespace zv::host
