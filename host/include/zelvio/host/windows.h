// Windows by label. In the headless front end a window is kept as state (visible, focused,
// focusable, maximised, minimised) and its page reports loading as soon as it is created;
// every operation is recorded so that a test can see what the application did to it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::host {

enum class PageLoad { Started, Finished };

struct WindowConfig {
  std::string label;
  std::string url = "/";  // a page of the embedded front end
  std::string title = "Zelvio";
  int width = 800;
  int height = 600;
  bool visible = true;
  bool focused = true;
  bool maximized = false;
  std::string background = "";  // "#RRGGBBAA" when set
  std::string browser_args;
};

class Window {
 public:
  explicit Window(WindowConfig cfg);
  const std::string& label() const { return cfg_.label; }
  const WindowConfig& config() const { return cfg_; }

  Result<bool> is_visible() const;
  Status show();
  Status hide();
  Status close();
  Status maximize();
  Status set_focus();
  Status set_focusable(bool focusable);
  Status unminimize();

  bool closed() const;
  json state() const;  // label, url, visible, focused, focusable, maximized, closed, ops

 private:
  Status record(const char* op);
  WindowConfig cfg_;
  mutable std::mutex m_;
  bool visible_, focused_, focusable_ = true, maximized_, minimized_ = false, closed_ = false;
  std::vector<std::string> ops_;
};

using PageLoadHandler = std::function<void(Window&, PageLoad)>;

class WindowManager {
 public:
  // Posts page-load events through `post` (the event loop) when headless page loads are on.
  explicit WindowManager(std::function<void(std::function<void()>)> post);
  Result<std::shared_ptr<Window>> create(WindowConfig cfg, PageLoadHandler on_load = {});
  std::shared_ptr<Window> get(const std::string& label) const;
  json list() const;
  // Headless switch: whether created pages report loading (ZELVIO_HEADLESS_PAGE_LOAD=0 turns
  // it off, to stand for a page that never finishes).
  void set_page_loads(bool on) { page_loads_ = on; }

 private:
  std::function<void(std::function<void()>)> post_;
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  bool page_loads_ = true;
};

}  // namespace zv::host
