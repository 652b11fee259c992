// The main thread of the desktop front end: GTK's loop. Posted work runs in posting order from
// one queue, drained by an idle source of default priority (between window events).
#include <gtk/gtk.h>

#include <deque>
#include <mutex>

#include "desktop_internal.h"

namespace zv::host {
namespace {

class GlibMainThread : public MainThread {
 public:
  void post(std::function<void()> fn) override {
    bool schedule;
    {
      std::lock_guard l(m_);
      schedule = !scheduled_;
      scheduled_ = true;
      queue_.push_back(std::move(fn));
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainThread::drain_cb, this, nullptr);
  }
  void run() override {
    bind_current();
    gtk_main();
  }
  void quit() override {
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  static gboolean drain_cb(gpointer self) {
    static_cast<GlibMainThread*>(self)->run_queued();
    return G_SOURCE_REMOVE;
  }
  void run_queued() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard l(m_);
      now.swap(queue_);
      scheduled_ = false;
    }
    for (auto& fn : now) fn();
  }

  std::mutex m_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

}  // namespace

std::unique_ptr<MainThread> glib_main_thread() { return std::make_unique<GlibMainThread>(); }

}  // namespace zv::host
