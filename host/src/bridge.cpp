#include "bridge.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <istream>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app_core.h"
#include "request_line.h"
#include "zelvio/core/base64.h"
#include "zelvio/core/memory.h"
#include "zelvio/host/clipboard.h"

namespace zv::host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// A request line longer than this is no request: the connection gets one error line and is
// closed, instead of the line being buffered without end.
constexpr std::size_t kMaxLineBytes = 64u << 20;
// Requests of one connection read and not yet answered out on the socket (calls and fetches);
// at this many the socket is not read until answers go out, so that a client's pipelined
// calls cannot crowd out the other connections'.
constexpr int kMaxInFlight = 64;
// Fetches among them: a fetch may answer a whole original in base64, so only a few are worked
// on at once for one client.
constexpr int kMaxFetchesInFlight = 4;
// Bytes waiting for one client, of every kind (answers, errors, files, events): past this the
// socket is not read until the client has taken half of it. What it may hold is then this,
// plus the answers of the requests already in flight.
constexpr std::size_t kMaxQueuedBytes = 8u << 20;
// Events waiting for a client that does not read: past this many bytes, a progress event
// replaces the older one of its kind and work still waiting. Its next answer comes after them
// and after what the socket holds: a few hundred KiB go out in a write or two.
constexpr std::size_t kMaxQueuedEventBytes = 256u << 10;
// Events that are never dropped, waiting for a client that reads none of them: past this the
// client is taken for gone and its connection closed, rather than kept without end.
constexpr std::size_t kMaxKeptEventBytes = 64u << 20;
// Lines handed to the socket in one write when some are waiting.
constexpr std::size_t kMaxLinesPerWrite = 1024;
// Every client together. Past this many bytes waiting for them, each line counted with what
// keeping it costs besides its text, a client that has lines waiting is not read and a fetch
// waits before it starts: many clients that do not read slow down instead of taking the
// memory.
constexpr std::size_t kMaxQueuedBytesAll = 128u << 20;
constexpr std::size_t kLineCost = 128;
// Past that, a client that has taken every line sent to it still has a fetch answered, one at a
// time, while the answers so started and not yet taken are under this: a page that reads is
// slowed, not stopped, by others.
constexpr std::size_t kReserveForReaders = 32u << 20;
// Fetches being answered at once, all clients together: each holds its file and its base64.
constexpr int kMaxFetchesAtWork = 4;

// What a line is to its connection.
enum class Line {
  Plain,   // answers nothing in flight (an invalid request)
  Answer,  // the answer to a call: its write frees its place among the requests in flight
  Fetch,   // the same for a fetch
  Event,
  Last,  // the connection ends once it is out
};

class Connection;

// What the clients hold together, and the fetches waiting for room. The counts change on any
// thread; the lists belong to the bridge's thread.
struct Totals : std::enable_shared_from_this<Totals> {
  explicit Totals(asio::io_context& c) : io(c) {}
  asio::io_context& io;
  std::atomic<std::size_t> queued{0};
  std::atomic<int> at_work{0};
  // The readers' reserve: its fetches' answers waiting (not in `queued`), its fetch at work.
  std::atomic<std::size_t> readers_queued{0};
  std::atomic<int> readers_at_work{0};
  struct Waiting {
    std::weak_ptr<Connection> client;
    std::function<void(bool reserved)> start;
  };
  std::list<Waiting> fetches;                     // in the order they were read
  std::vector<std::weak_ptr<Connection>> paused;  // not read for the total
  bool rechecking = false;

  bool over() const { return queued.load() >= kMaxQueuedBytesAll; }
  std::atomic<std::size_t>& account(bool reserved) { return reserved ? readers_queued : queued; }
  // On the bridge's thread: starts the fetches that may start, and resumes the paused clients
  // once the total is under its bound.
  void wake();
  void wake_soon() {
    asio::post(io, [self = shared_from_this()] { self->wake(); });
  }
};

// A fetch's place among those at work, given back once its answer is handed over or, should a
// handler never answer, when the handler lets the answer go.
class FetchSlot {
 public:
  FetchSlot(std::shared_ptr<Totals> t, bool reserved) : totals_(std::move(t)), reserved_(reserved) {
    ++totals_->at_work;
    if (reserved_) ++totals_->readers_at_work;
  }
  ~FetchSlot() { release(); }
  FetchSlot(const FetchSlot&) = delete;
  FetchSlot& operator=(const FetchSlot&) = delete;
  void release() {
    if (released_.exchange(true)) return;
    --totals_->at_work;
    if (reserved_) --totals_->readers_at_work;
    totals_->wake_soon();
  }
  bool reserved() const { return reserved_; }

 private:
  std::shared_ptr<Totals> totals_;
  const bool reserved_;
  std::atomic<bool> released_{false};
};

// A client's lines are read, and what the socket does not take at once is written, on the
// bridge's own thread: a backlog then drains as fast as the client reads, not one socket
// buffer per turn of the main loop behind the commands, with a call's answer behind it.
// The bridge holds each connection until it ends; calls in flight hold it only weakly, and
// their answers find it gone once the client has gone.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, local::socket s, App app, std::shared_ptr<Totals> totals)
      : strand_(asio::make_strand(io)),
        socket_(std::move(s)),
        app_(std::move(app)),
        totals_(std::move(totals)),
        buf_(kMaxLineBytes) {
    // The calls of one process share what a caller may hold, whatever its connections.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0)
      caller_ = peer.pid;
  }

  void start() { read_next(); }

  // Thread-safe: sends one line to the client. `progress` (events only) names the kind and
  // work of a progress event, which past the event limit replaces the one waiting before it.
  // With nothing waiting before it, the line is written at once on the calling thread (a
  // call's answer then goes out from the main thread, with no hop to the bridge's); what the
  // socket does not take at once is left to the bridge's thread. `reserved`: a fetch's answer
  // started from the readers' reserve.
  void send(std::string line, Line kind = Line::Plain, const std::string* progress = nullptr,
            bool reserved = false) {
    line.push_back('\n');
    {
      std::lock_guard l(out_m_);
      if (!open_) return;
      if (!queue_.empty()) {
        if (kind == Line::Event && !make_room_for_event(line.size(), progress)) return;
        enqueue(std::move(line), kind, 0, progress, reserved);
        return;
      }
      const std::size_t sent = write_at_once(line);
      if (sent == kWriteFailed) {
        end_locked();
        return;
      }
      if (sent < line.size()) {
        // The line is kept whole, with what is left of it marked: a long answer is not copied.
        enqueue(std::move(line), kind, sent, progress, reserved);
        asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
        return;
      }
    }
    written(kind);
  }
  bool open() const { return open_; }

  enum class Room { None, Shared, Readers };
  // On the bridge's thread: whether one of this client's fetches may start now, and on what.
  Room room_for_fetch() {
    if (totals_->at_work.load() >= kMaxFetchesAtWork) return Room::None;
    if (!totals_->over()) return Room::Shared;
    if (totals_->readers_at_work.load() > 0 || totals_->readers_queued.load() >= kReserveForReaders)
      return Room::None;
    std::lock_guard l(out_m_);
    return caught_up_locked() ? Room::Readers : Room::None;
  }

  // On the bridge's thread.
  void resume_for_total() {
    asio::post(strand_, [self = shared_from_this()] {
      self->listed_for_total_ = false;
      self->resume();
    });
  }
  // With the bridge's thread stopped.
  void close() {
    open_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  struct Outgoing {
    std::string line;
    Line kind = Line::Plain;
    std::size_t from = 0;   // bytes of the line already written
    bool writing = false;   // handed to the strand's write
    std::string progress;   // a progress event's kind and work
    bool reserved = false;  // counted in the readers' reserve
  };
  using Queue = std::list<Outgoing>;
  static constexpr std::size_t kWriteFailed = std::size_t(-1);

  // Under out_m_.
  void enqueue(std::string line, Line kind, std::size_t from, const std::string* progress,
               bool reserved) {
    const std::size_t bytes = line.size() - from;
    queued_bytes_ += bytes;
    totals_->account(reserved) += bytes + kLineCost;
    if (kind == Line::Event) event_bytes_ += bytes;
    queue_.push_back(
        {std::move(line), kind, from, false, progress ? *progress : std::string(), reserved});
    if (progress) waiting_progress_[*progress] = std::prev(queue_.end());
  }

  // Under out_m_: false when the event is not to be queued.
  bool make_room_for_event(std::size_t bytes, const std::string* progress) {
    if (event_bytes_ + bytes > kMaxKeptEventBytes) {
      std::fputs("[Bridge] client en retard : connexion fermée\n", stderr);
      end_locked();
      return false;
    }
    if (!progress || event_bytes_ <= kMaxQueuedEventBytes) return true;
    auto it = waiting_progress_.find(*progress);
    if (it == waiting_progress_.end()) return true;
    // The older one goes unless it is already on its way out.
    const Outgoing& older = *it->second;
    if (older.writing || older.from > 0) return true;
    if (coalesced_events_++ == 0)
      std::fputs("[Bridge] client en retard : progressions regroupées\n", stderr);
    forget(it->second);
    queue_.erase(it->second);
    waiting_progress_.erase(it);
    return true;
  }

  // Under out_m_: the line leaves the queue's counts.
  void forget(Queue::const_iterator line) {
    const std::size_t bytes = line->line.size() - line->from;
    queued_bytes_ -= bytes;
    totals_->account(line->reserved) -= bytes + kLineCost;
    if (line->kind == Line::Event) event_bytes_ -= bytes;
  }

  // Under out_m_: the client is gone or is let go. What waits for it goes at once (but the
  // lines a write is sending, which the write's end drops); the socket is shut so that the
  // bridge's pending read and write end.
  void end_locked() {
    if (!open_.exchange(false)) return;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->writing) {
        ++it;
        continue;
      }
      forget(it);
      it = queue_.erase(it);
    }
    waiting_progress_.clear();
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    give_back_memory_when_quiet();
    totals_->wake_soon();
  }
  void end() {
    std::lock_guard l(out_m_);
    end_locked();
  }

  // What the socket takes without waiting; kWriteFailed when the client is gone.
  std::size_t write_at_once(const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::send(socket_.native_handle(), line.data() + sent, line.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += std::size_t(n);
        written_bytes_ += std::size_t(n);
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
  void written(Line kind) {
    if (kind == Line::Last) asio::post(strand_, [self = shared_from_this()] { self->end(); });
    if (kind == Line::Fetch) --fetches_in_flight_;
    if (kind == Line::Answer || kind == Line::Fetch) {
      --in_flight_;
      // Set before the read handler looks again at what it waits for: one of the two sees
      // the other's change.
      if (paused_) asio::post(strand_, [self = shared_from_this()] { self->resume(); });
    }
  }

  // Under out_m_: the client has taken every line sent to it, and has been sent some.
  bool caught_up_locked() {
    int unread = 0;
    return queue_.empty() && written_bytes_ > 0 &&
           ::ioctl(socket_.native_handle(), SIOCOUTQ, &unread) == 0 && unread == 0;
  }

  // On the strand: whether the next request may be read: with `again`, after a pause, once
  // half of what waits has gone out. A client with lines waiting is not read while all of
  // them together are past their bound; it is resumed once they are under it.
  bool may_read(bool again) {
    if (in_flight_ >= kMaxInFlight || fetches_in_flight_ >= kMaxFetchesInFlight) return false;
    {
      std::lock_guard l(out_m_);
      if (!open_ || queued_bytes_ > (again ? kMaxQueuedBytes / 2 : kMaxQueuedBytes)) return false;
      if (queue_.empty() || !totals_->over()) return true;
    }
    if (!listed_for_total_) {
      listed_for_total_ = true;
      totals_->paused.push_back(weak_from_this());
    }
    return false;
  }

  // On the strand.
  void resume() {
    if (paused_ && may_read(true)) {
      paused_ = false;
      read_next();
    }
  }

  // On the strand: writes the lines waiting in the queue, all of them in one write (up
  // to kMaxLinesPerWrite), then those queued meanwhile, until it is empty.
  void write_next() {
    std::vector<asio::const_buffer> lines;
    {
      std::lock_guard l(out_m_);
      for (Outgoing& next : queue_) {
        if (lines.size() == kMaxLinesPerWrite) break;
        next.writing = true;
        lines.push_back(asio::buffer(next.line.data() + next.from, next.line.size() - next.from));
      }
    }
    asio::async_write(
        socket_, lines,
        asio::bind_executor(strand_, [self = shared_from_this(), n = lines.size()](
                                         auto ec, std::size_t) { self->wrote(ec, n); }));
  }

  // On the strand, when a write of the first `n` lines ended.
  void wrote(boost::system::error_code ec, std::size_t n) {
    std::vector<Line> done;
    bool more = false;
    {
      std::lock_guard l(out_m_);
      // Lines pushed meanwhile went to the back, and only lines not being written are ever
      // taken out: the first n are the ones written.
      for (std::size_t i = 0; i < n; ++i) {
        const auto first = queue_.begin();
        forget(first);
        written_bytes_ += first->line.size() - first->from;
        if (!first->progress.empty()) {
          auto it = waiting_progress_.find(first->progress);
          if (it != waiting_progress_.end() && it->second == first) waiting_progress_.erase(it);
        }
        done.push_back(first->kind);
        queue_.pop_front();
      }
      if (ec) {
        end_locked();
        return;
      }
      more = !queue_.empty();
    }
    for (Line kind : done) written(kind);
    if (more) write_next();
    resume();
    totals_->wake();
  }

  void read_next() {
    asio::async_read_until(
        socket_, buf_, '\n',
        asio::bind_executor(strand_, [self = shared_from_this()](auto ec, std::size_t) {
          if (ec == asio::error::not_found) {
            self->send(
                dump_compact(json{{"id", nullptr},
                                  {"err", "invalid request: ligne trop longue (plus de 64 Mio)"}}),
                Line::Last);
            return;
          }
          if (ec) {
            self->end();
            return;
          }
          std::istream in(&self->buf_);
          std::string line;
          std::getline(in, line);
          if (!line.empty()) self->handle(line);
          // Paused first, then looked at again: an answer going out meanwhile either sees the
          // pause and resumes, or is seen here.
          self->paused_ = true;
          if (self->may_read(false)) {
            self->paused_ = false;
            self->read_next();
          }
        }));
  }

  // The line of a fetch's answer, its body's base64 written into it piece by piece: a large
  // file is held once as it came and once as it leaves, not copied into a tree of values.
  static std::string fetch_answer(const json& id, SchemeResponse& r) {
    ordered_json headers = ordered_json::object();
    for (auto& [k, v] : r.headers) headers[k] = v;
    std::string text = "{\"id\":" + id.dump() + ",\"status\":" + std::to_string(r.status) +
                       ",\"headers\":" + dump_compact(headers) + ",\"body\":\"";
    text.reserve(text.size() + (r.body.size() + 2) / 3 * 4 + 2);
    constexpr std::size_t kPiece = 3u << 20;  // a multiple of 3: no padding but at the end
    for (std::size_t at = 0; at < r.body.size(); at += kPiece)
      text += base64_encode(r.body.data() + at, std::min(kPiece, r.body.size() - at));
    Bytes().swap(r.body);
    text += "\"}";
    return text;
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
      ++in_flight_;
      ++fetches_in_flight_;
      auto start = [weak, id, app = app_, url = std::move(req.text),
                    totals = totals_](bool reserved) {
        auto slot = std::make_shared<FetchSlot>(totals, reserved);
        deliver_fetch(app, url, [weak, id, slot](SchemeResponse r) {
          if (auto self = weak.lock()) {
            std::string line = r.error.empty() ? fetch_answer(id, r)
                                               : dump_compact(json{{"id", id}, {"err", r.error}});
            self->send(std::move(line), Line::Fetch, nullptr, slot->reserved());
          }
          slot->release();
        });
      };
      totals_->fetches.push_back({weak, std::move(start)});
      totals_->wake();
      return;
    }
#ifdef ZELVIO_TEST_HOOKS
    if (req.kind == RequestLine::Kind::Eval) {
      ++in_flight_;
      deliver_eval(app_, req.window, req.text, [weak, id](Result<json> r) {
        auto self = weak.lock();
        if (!self) return;
        json msg{{"id", id}};
        if (r)
          msg["ok"] = std::move(r).value();
        else
          msg["err"] = r.error();
        self->send(dump_compact(msg), Line::Answer);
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
    call.caller = caller_;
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
      self->send(std::move(text), Line::Answer);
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
  std::shared_ptr<Totals> totals_;
  std::int64_t caller_ = 0;  // the peer's process
  asio::streambuf buf_;
  std::mutex out_m_;
  Queue queue_;                   // not empty while the strand writes its first lines
  std::size_t queued_bytes_ = 0;  // of queue_'s lines, still to write
  std::size_t event_bytes_ = 0;   // of those, of events
  // The progress events waiting, by kind and work.
  std::unordered_map<std::string, Queue::iterator> waiting_progress_;
  std::size_t coalesced_events_ = 0;
  std::size_t written_bytes_ = 0;  // every byte the socket took, under out_m_
  bool listed_for_total_ = false;  // in Totals::paused; on the bridge's thread
  std::atomic<bool> open_{true};
  std::atomic<int> in_flight_{0};
  std::atomic<int> fetches_in_flight_{0};
  std::atomic<int> waiting_for_main_{0};  // calls posted to the main loop, not yet delivered
  std::atomic<bool> paused_{false};       // set and cleared on the strand
};

// A progress event's kind and work (the value of its work's key in the payload), or nothing
// for an event that is never dropped.
std::optional<std::string> progress_key(const AppCore& core, const std::string& event,
                                        const ordered_json& payload) {
  auto it = core.progress_events.find(event);
  if (it == core.progress_events.end()) return std::nullopt;
  std::string key = event;
  if (!it->second.empty() && payload.is_object()) {
    auto work = payload.find(it->second);
    if (work != payload.end()) key += '\n' + work->dump();
  }
  return key;
}

void Totals::wake() {
  for (auto it = fetches.begin(); it != fetches.end() && at_work.load() < kMaxFetchesAtWork;) {
    auto client = it->client.lock();
    if (!client || !client->open()) {
      it = fetches.erase(it);
    } else if (auto room = client->room_for_fetch(); room != Connection::Room::None) {
      auto start = std::move(it->start);
      it = fetches.erase(it);
      start(room == Connection::Room::Readers);
    } else {
      ++it;
    }
  }
  if (!over() && !paused.empty()) {
    std::vector<std::weak_ptr<Connection>> now;
    now.swap(paused);
    for (auto& w : now)
      if (auto client = w.lock()) client->resume_for_total();
  }
  // A client's taking its lines off the socket tells nothing: while fetches wait for one to
  // have taken them, look again soon.
  if (!fetches.empty() && !rechecking) {
    rechecking = true;
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
    timer->async_wait([timer, self = shared_from_this()](boost::system::error_code ec) {
      self->rechecking = false;
      if (!ec) self->wake();
    });
  }
}

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(App a, const std::string& p)
      : app(std::move(a)), path(p), work(asio::make_work_guard(io)), acceptor(io) {}
  App app;
  std::string path;
  asio::io_context io;  // run by the bridge's thread
  std::shared_ptr<Totals> totals = std::make_shared<Totals>(io);
  asio::executor_work_guard<asio::io_context::executor_type> work;
  local::acceptor acceptor;
  std::mutex m;
  std::list<std::shared_ptr<Connection>> clients;  // until each ends
  std::thread thread;

  void accept() {
    acceptor.async_accept([self = shared_from_this()](auto ec, local::socket s) {
      if (ec) return;
      auto c = std::make_shared<Connection>(self->io, std::move(s), self->app, self->totals);
      {
        std::lock_guard l(self->m);
        self->clients.remove_if([](const auto& c) { return !c->open(); });
        self->clients.push_back(c);
      }
      c->start();
      self->accept();
    });
  }

  void close_clients() {
    std::lock_guard l(m);
    for (auto& c : clients) c->close();
    clients.clear();
  }

  void broadcast(const std::string& line, const std::string* progress) {
    std::lock_guard l(m);
    for (auto it = clients.begin(); it != clients.end();) {
      if (!(*it)->open()) {
        it = clients.erase(it);
        continue;
      }
      (*it)->send(line, Line::Event, progress);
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
    std::optional<std::string> progress = progress_key(*im->app.core(), event, payload);
    im->broadcast(dump_compact(msg), progress ? &*progress : nullptr);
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
