#include "bridge.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <istream>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app_core.h"
#include "request_line.h"
#include "zelvio/core/base64.h"
#include "zelvio/host/clipboard.h"

namespace zv::host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// A request line longer than this is no request: the connection gets one error line and is
// closed, instead of the line being buffered without end.
constexpr std::size_t kMaxLineBytes = 64u << 20;
// Calls of one connection that may wait for their answer to be written; past it the socket is
// not read until answers go out, so a client that sends without reading holds no more than
// this, and its calls cannot crowd out the other connections'.
constexpr int kMaxCallsInFlight = 64;
// Events waiting for a client that does not read: past this many bytes, further events to it
// are dropped (answers never are), so that a client reading only at its own calls cannot make
// the program keep everything that happened meanwhile. Its next answer comes after them and
// after what the socket holds: a few hundred KiB go out in a write or two, 4 MiB took seconds
// of main-loop turns under load.
constexpr std::size_t kMaxQueuedEventBytes = 256u << 10;
// Lines handed to the socket in one write when some are waiting.
constexpr std::size_t kMaxLinesPerWrite = 1024;

// A client's lines are read, and what the socket does not take at once is written, on the
// bridge's own thread: a backlog then drains as fast as the client reads, not one socket
// buffer per turn of the main loop behind the commands, with a call's answer behind it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, local::socket s, App app)
      : strand_(asio::make_strand(io)),
        socket_(std::move(s)),
        app_(std::move(app)),
        buf_(kMaxLineBytes) {}

  void start() { read_next(); }

  // Thread-safe: sends one line to the client. `answers_call` marks the answer to a call,
  // whose write frees its place among the calls in flight; `then_close` ends the connection
  // once the line is out. With nothing waiting before it, the line is written at once on the
  // calling thread (a call's answer then goes out from the main thread, with no hop to the
  // bridge's); what the socket does not take at once is left to the bridge's thread.
  void send(std::string line, bool answers_call = false, bool then_close = false,
            bool event = false) {
    line.push_back('\n');
    {
      std::lock_guard l(out_m_);
      if (!open_) return;
      if (!queue_.empty()) {
        if (event && queued_bytes_ > kMaxQueuedEventBytes) {
          if (dropped_events_++ == 0)
            std::fputs("[Bridge] client en retard : événements non envoyés\n", stderr);
          return;
        }
        queued_bytes_ += line.size();
        queue_.push_back({std::move(line), answers_call, then_close, 0});
        return;
      }
      const std::size_t sent = write_at_once(line);
      if (sent == kWriteFailed) {
        open_ = false;
        return;
      }
      if (sent < line.size()) {
        // The line is kept whole, with what is left of it marked: a long answer is not copied.
        queued_bytes_ += line.size() - sent;
        queue_.push_back({std::move(line), answers_call, then_close, sent});
        asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
        return;
      }
    }
    written(answers_call, then_close);
  }
  bool open() const { return open_; }
  // With the bridge's thread stopped.
  void close() {
    open_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  struct Outgoing {
    std::string line;
    bool answers_call = false;
    bool then_close = false;
    std::size_t from = 0;  // bytes of the line already written
  };
  static constexpr std::size_t kWriteFailed = std::size_t(-1);

  // What the socket takes without waiting; kWriteFailed when the client is gone.
  std::size_t write_at_once(const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::send(socket_.native_handle(), line.data() + sent, line.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += std::size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return kWriteFailed;
      }
    }
    return sent;
  }

  // After a line is out, on whatever thread wrote it.
  void written(bool answers_call, bool then_close) {
    if (then_close)
      asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.shutdown(local::socket::shutdown_both, ignored);
        self->open_ = false;
      });
    // Only the answer that brings the count under the limit can find reading paused.
    if (answers_call && in_flight_.fetch_sub(1) == kMaxCallsInFlight)
      asio::post(strand_, [self = shared_from_this()] {
        if (self->paused_ && self->in_flight_ < kMaxCallsInFlight) {
          self->paused_ = false;
          self->read_next();
        }
      });
  }

  // On the strand: writes the lines waiting in the queue, all of them in one write (up
  // to kMaxLinesPerWrite), then those queued meanwhile, until it is empty.
  void write_next() {
    std::vector<asio::const_buffer> lines;
    {
      std::lock_guard l(out_m_);
      for (const Outgoing& next : queue_) {
        if (lines.size() == kMaxLinesPerWrite) break;
        lines.push_back(asio::buffer(next.line.data() + next.from, next.line.size() - next.from));
      }
    }
    asio::async_write(socket_, lines,
                      asio::bind_executor(strand_, [self = shared_from_this(), n = lines.size()](
                                                       auto ec, std::size_t) {
                        std::vector<Outgoing> done;
                        bool more = false;
                        {
                          std::lock_guard l(self->out_m_);
                          if (ec) {
                            self->open_ = false;
                            self->queue_.clear();
                            self->queued_bytes_ = 0;
                            return;
                          }
                          // Lines pushed meanwhile went to the back: the first n are the ones
                          // written.
                          for (std::size_t i = 0; i < n; ++i) {
                            self->queued_bytes_ -=
                                self->queue_.front().line.size() - self->queue_.front().from;
                            done.push_back(std::move(self->queue_.front()));
                            self->queue_.pop_front();
                          }
                          more = !self->queue_.empty();
                        }
                        for (const Outgoing& d : done) self->written(d.answers_call, d.then_close);
                        if (more) self->write_next();
                      }));
  }

  void read_next() {
    asio::async_read_until(
        socket_, buf_, '\n',
        asio::bind_executor(strand_, [self = shared_from_this()](auto ec, std::size_t) {
          if (ec == asio::error::not_found) {
            self->send(
                dump_compact(json{{"id", nullptr},
                                  {"err", "invalid request: ligne trop longue (plus de 64 Mio)"}}),
                false, true);
            return;
          }
          if (ec) {
            self->open_ = false;
            return;
          }
          std::istream in(&self->buf_);
          std::string line;
          std::getline(in, line);
          if (!line.empty()) self->handle(line);
          if (self->in_flight_ >= kMaxCallsInFlight)
            self->paused_ = true;
          else
            self->read_next();
        }));
  }

  void handle(const std::string& line) {
    RequestLine req = read_request_line(line);
    json id = req.id;
    if (req.kind == RequestLine::Kind::Invalid) {
      send(dump_compact(json{{"id", id}, {"err", req.error}}));
      return;
    }
    std::weak_ptr<Connection> weak = shared_from_this();
    if (req.kind == RequestLine::Kind::Fetch) {
      deliver_fetch(app_, req.text, [weak, id](SchemeResponse r) {
        auto self = weak.lock();
        if (!self) return;
        if (!r.error.empty()) {
          self->send(dump_compact(json{{"id", id}, {"err", r.error}}));
          return;
        }
        ordered_json msg;
        msg["id"] = id;
        msg["status"] = r.status;
        ordered_json headers = ordered_json::object();
        for (auto& [k, v] : r.headers) headers[k] = v;
        msg["headers"] = std::move(headers);
        msg["body"] = base64_encode(r.body.data(), r.body.size());
        self->send(dump_compact(msg));
      });
      return;
    }
#ifdef ZELVIO_TEST_HOOKS
    if (req.kind == RequestLine::Kind::Eval) {
      deliver_eval(app_, req.window, req.text, [weak, id](Result<json> r) {
        auto self = weak.lock();
        if (!self) return;
        json msg{{"id", id}};
        if (r)
          msg["ok"] = std::move(r).value();
        else
          msg["err"] = r.error();
        self->send(dump_compact(msg));
      });
      return;
    }
    // The test build tells what the headless front end recorded of the last clipboard write.
    if (req.kind == RequestLine::Kind::Clipboard) {
      json value = nullptr;
      if (auto w = recorded_clipboard()) {
        json files = json::array();
        for (const auto& f : w->files) files.push_back(f.string());
        json picture = nullptr;
        if (w->picture)
          picture = json{{"width", w->picture->width},
                         {"height", w->picture->height},
                         {"bytes", w->picture->rgb.size()}};
        value = json{{"files", files}, {"picture", picture}};
      }
      send(dump_compact(json{{"id", id}, {"ok", value}}));
      return;
    }
#endif
    Call call;
    call.name = std::move(req.text);
    call.payload = std::move(req.payload);
    call.reply = Reply::of_values([weak, id](bool ok, const AnswerValue& value) {
      auto self = weak.lock();
      if (!self) return;
      // The line is written around the value's own serialisation, which is its only one.
      std::string text = "{\"id\":" + id.dump();
      try {
        if (ok && value.is_binary()) {
          text += ",\"bytes\":\"";
          text += base64_encode(value.binary().data(), value.binary().size());
          text += "\"}";
        } else {
          text = value.framed(text + (ok ? ",\"ok\":" : ",\"err\":"), "}");
        }
      } catch (const json::exception& e) {
        text = dump_compact(json{{"id", id}, {"err", e.what()}});
      }
      self->send(std::move(text), true);
    });
    ++in_flight_;
    // A call that the handler only hands to a task is delivered as it is read, unless one of
    // this client's calls still waits for the main loop: calls reach the handler in the order
    // the client sent them.
    AppCore& core = *app_.core();
    if (waiting_for_main_ == 0 && core.serving && core.runs_anywhere &&
        core.runs_anywhere(call.name)) {
      deliver_call(app_, std::move(call));
      return;
    }
    ++waiting_for_main_;
    app_.run_on_main([weak, app = app_, c = std::move(call)]() mutable {
      deliver_call(app, std::move(c));
      if (auto self = weak.lock()) --self->waiting_for_main_;
    });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  local::socket socket_;
  App app_;
  asio::streambuf buf_;
  std::mutex out_m_;
  std::deque<Outgoing> queue_;    // not empty while the strand writes its first lines
  std::size_t queued_bytes_ = 0;  // of queue_'s lines, still to write
  std::size_t dropped_events_ = 0;
  std::atomic<bool> open_{true};
  std::atomic<int> in_flight_{0};
  std::atomic<int> waiting_for_main_{0};  // calls posted to the main loop, not yet delivered
  bool paused_ = false;                   // on the strand only
};

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(App a, const std::string& p)
      : app(std::move(a)), path(p), work(asio::make_work_guard(io)), acceptor(io) {}
  App app;
  std::string path;
  asio::io_context io;  // run by the bridge's thread
  asio::executor_work_guard<asio::io_context::executor_type> work;
  local::acceptor acceptor;
  std::mutex m;
  std::list<std::weak_ptr<Connection>> clients;
  std::thread thread;

  void accept() {
    acceptor.async_accept([self = shared_from_this()](auto ec, local::socket s) {
      if (ec) return;
      auto c = std::make_shared<Connection>(self->io, std::move(s), self->app);
      {
        std::lock_guard l(self->m);
        self->clients.push_back(c);
      }
      c->start();
      self->accept();
    });
  }

  void close_clients() {
    std::lock_guard l(m);
    for (auto& weak : clients)
      if (auto c = weak.lock()) c->close();
    clients.clear();
  }

  void broadcast(const std::string& line) {
    std::lock_guard l(m);
    for (auto it = clients.begin(); it != clients.end();) {
      auto c = it->lock();
      if (!c || !c->open()) {
        it = clients.erase(it);
        continue;
      }
      c->send(line, false, false, true);
      ++it;
    }
  }
};

Result<std::unique_ptr<Bridge>> Bridge::start(App app, const std::string& path) {
  auto b = std::unique_ptr<Bridge>(new Bridge());
  b->impl_ = std::make_shared<Impl>(app, path);
  auto& im = *b->impl_;
  // A path too long for a socket address throws from the endpoint; answer it as an error.
  local::endpoint endpoint;
  try {
    endpoint = local::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return fail("bridge socket " + path + ": " + e.code().message());
  }
  ::unlink(path.c_str());
  boost::system::error_code ec;
  mode_t old = ::umask(0077);  // owner-only socket
  im.acceptor.open(local(), ec);
  if (!ec) im.acceptor.bind(endpoint, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  ::umask(old);
  if (ec) return fail("bridge socket " + path + ": " + ec.message());
  ::chmod(path.c_str(), 0600);
  std::weak_ptr<Impl> weak = b->impl_;
  app.add_event_sink([weak](const std::string& event, const ordered_json& payload) {
    auto im = weak.lock();
    if (!im) return;
    ordered_json msg;
    msg["event"] = event;
    msg["payload"] = payload;
    im->broadcast(dump_compact(msg));
  });
  im.accept();
  im.thread = std::thread([impl = b->impl_] { impl->io.run(); });
  return b;
}

Bridge::~Bridge() {
  if (!impl_) return;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The loop has ended: the connections' handlers still hold them, so the sockets are closed
  // and what they were waiting for runs once, aborted, to let them go.
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->close_clients();
  impl_->io.restart();
  impl_->io.poll();
  ::unlink(impl_->path.c_str());
}

}  // namespace zv::host
