/*
 * Runs posted functions on the thread that calls run(), using a Boost.Asio loop. The work guard
 * keeps run() waiting while the queue is empty, until quit() releases it.
 */
#include "zelvio/host/main_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace zv::host {
namespace {

class AsioMainThread : public MainThread {
 public:
  AsioMainThread() : work_(boost::asio::make_work_guard(loop_)) {}
  void post(std::function<void()> fn) override { boost::asio::post(loop_, std::move(fn)); }
  void run() override {
    bind_current();
    loop_.run();
  }
  void quit() override {
    // Posting the stop lets functions already queued run first.
    boost::asio::post(loop_, [this] {
      work_.reset();
      loop_.stop();
    });
  }
  void drain() override {
    loop_.poll();
    // A stopped loop would ignore later work until restarted.
    loop_.restart();
  }

 private:
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

}  // namespace

std::unique_ptr<MainThread> asio_main_thread() { return std::make_unique<AsioMainThread>(); }

}  // namespace zv::host
