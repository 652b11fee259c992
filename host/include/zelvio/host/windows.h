// Windows by label. A window's operations go to its backend: in the headless front end a
// window is kept as state (visible, focused, focusable, maximised, minimised) and its page
// reports loading as soon as it is created; in the desktop front end they act on a GTK window
// on the main thread (from other threads they are queued there, and waited for when they
// answer). Every operation is recorded so that a test can see what the application did.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
  bool decorated = true;
  std::string background = "";  // "#RRGGBBAA" when set
  std::string browser_args;
};

using MonitorSize = std::pair<std::uint32_t, std::uint32_t>;

// What a front end does to one window. Called without the window's lock held.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual Result<bool> is_visible() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status close() = 0;
  virtual Status maximize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_focusable(bool focusable) = 0;
  virtual Status unminimize() = 0;
  // Physical size of the monitor the window is on; nothing when it is on none.
  virtual Result<std::optional<MonitorSize>> monitor_size() = 0;
  // visible, focused, focusable, maximized, minimized as the backend knows them.
  virtual json state() = 0;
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
  Result<std::optional<MonitorSize>> monitor_size() const;

  bool closed() const;
  // Marks the window closed without acting on it (the desktop closed it).
  void mark_closed();
  json state() const;  // label, url, title, size, the backend's state, closed, ops

  void set_backend(std::unique_ptr<WindowBackend> b) { backend_ = std::move(b); }

 private:
  Status record(const char* op);
  WindowConfig cfg_;
  mutable std::mutex m_;
  bool closed_ = false;
  std::vector<std::string> ops_;
  std::unique_ptr<WindowBackend> backend_;
};

using PageLoadHandler = std::function<void(Window&, PageLoad)>;

// The state-only backend of the headless front end.
std::unique_ptr<WindowBackend> headless_window_backend(const WindowConfig& cfg);

class WindowManager {
 public:
  // Makes the backend of a new window (on the main thread); empty: the headless backend.
  using BackendFactory = std::function<Result<std::unique_ptr<WindowBackend>>(
      std::shared_ptr<Window>, PageLoadHandler)>;

  // Posts page-load events through `post` (the event loop) when headless page loads are on.
  explicit WindowManager(std::function<void(std::function<void()>)> post);
  // Any thread; a desktop window is made on the main thread, and waited for.
  Result<std::shared_ptr<Window>> create(WindowConfig cfg, PageLoadHandler on_load = {});
  std::shared_ptr<Window> get(const std::string& label) const;
  json list() const;
  // Headless switch: whether created pages report loading (ZELVIO_HEADLESS_PAGE_LOAD=0 turns
  // it off, to stand for a page that never finishes).
  void set_page_loads(bool on) { page_loads_ = on; }
  void set_backend_factory(BackendFactory f) { factory_ = std::move(f); }

  // The startup token of the launch that asked for the focus (a second launch), for the
  // desktop to grant it; taken once.
  void set_activation_token(std::string token);
  std::string take_activation_token();

 private:
  std::function<void(std::function<void()>)> post_;
  BackendFactory factory_;
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  bool page_loads_ = true;
  std::string activation_token_;
};

}  // namespace zv::host
