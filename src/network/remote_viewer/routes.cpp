/*
 * Answers HTTP requests for photo renders, thumbnails and outbox files. Each handler parses the
 * query, takes the token from the header or query, and checks the device and the item under the
 * state lock; file reading and rendering happen after that lock is released. The two "at once"
 * functions return a refusal or cached bytes, or nullopt when slower work is needed, which the
 * matching serve function does after repeating the checks. Renders are cached by photo id and seq,
 * thumbnails by path and file stamp.
 */
#include <algorithm>
#include <utility>
#include <variant>

#include "remote_internal.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/network/remote_viewer/remote_routes.h"

namespace zv::remote_viewer {

using remote_outbox::is_utf8;
using remote_outbox::locate_outbox_file;

namespace {

constexpr std::size_t kMaxServedFile = std::size_t(1) << 30;

RemoteHttpAnswer text_answer(unsigned status, std::string body) {
  // An empty body carries no content type.
  return {status, body.empty() ? "" : "text/plain; charset=utf-8", "", std::move(body)};
}

RemoteHttpAnswer jpeg_response(AnswerBody bytes) {
  return {200, "image/jpeg", "no-store", std::move(bytes)};
}

// Runs f(inner, device or null) under the shared lock, unless an expired pairing waits to be
// purged: then check_remote_token does it under the write lock.
template <class F>
auto with_token(RemoteViewerState& state, const std::string& token, F&& f) {
  {
    auto g = state.read();
    if (!any_expired_pairing(g->devices, g->now())) {
      const RemoteDevice* d = token.empty() ? nullptr : find_device_by_token(g->devices, token);
      // f runs with the lock held and d points into the locked list, so f must copy out what it
      // needs and must not take the state lock itself.
      return f(*g, d);
    }
  }
  // The shared lock was released at the end of the block above; asking for the write lock while
  // still holding it could deadlock.
  auto g = state.write();
  const auto d = check_remote_token(*g, token);
  return f(std::as_const(*g), d ? &*d : nullptr);
}

bool valid_header_value(const std::string& v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused. CR and LF fall below 0x20 and are rejected, as they would end the header line.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// For "t=a&t=b" this gives "b", whereas photo_request refuses a repeated t with 400.
std::optional<std::string> query_t(const std::vector<std::pair<std::string, std::string>>& q) {
  std::optional<std::string> t;
  for (const auto& [k, v] : q)
    if (k == "t") t = v;  // a map of the query keeps the last value
  return t;
}

// Digits with an optional leading plus sign.
std::optional<std::uint64_t> read_seq(const std::string& s) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  // The largest 64-bit value has 20 digits. Longer input is refused even if it is just padded with
  // zeros.
  if (d.empty() || d.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = v * 10 + std::uint64_t(c - '0');
    // Detects wrap-around: with v at 1844674407370955161, the digit 5 gives the 64-bit maximum and
    // passes, while 6 wraps to 0, and 0 / 10 no longer equals v.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

}  // namespace

// "%C3%A9" becomes the two bytes of "é". With form set, '+' becomes a space. A cut or
// non-hexadecimal escape, or a result that is not UTF-8, gives nullopt.
std::optional<std::string> percent_decode(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  auto hexv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" has size 2 and is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int a = hexv(s[i + 1]), b = hexv(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (form && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  // Checked once the whole text is decoded, because one character can be spread over several
  // escapes.
  if (!is_utf8(out)) return std::nullopt;
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its value. "a=1&&b" gives (a,
// 1) and (b, empty). One undecodable piece rejects the whole query; an empty query gives an empty
// list.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // The first '=' separates key and value, so "t=a=b" has the value "a=b".
    const auto eq = part.find('=');
    auto k = percent_decode(part.substr(0, eq), true);
    auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1),
                            true);
    if (!k || !v) return std::nullopt;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

namespace {

// A photo request past its checks: what its render needs.
struct PhotoWork {
  std::uint64_t seq = 0;
  host::App app;
  RemoteEnvironment env;
};

// The shared pointer keeps the bytes alive after the lock is released, even if the entry is
// evicted meanwhile.
std::shared_ptr<const std::string> cached_render(const RemoteInner& inner, const std::string& id,
                                                 std::uint64_t seq) {
  for (const auto& e : inner.render_cache)
    if (e.photo_id == id && e.seq == seq && e.jpeg) return e.jpeg;
  return nullptr;
}

// The refusal or the cached render, else what the render needs.
std::variant<RemoteHttpAnswer, PhotoWork> photo_request(RemoteRouteState& st, const std::string& id,
                                                        const RemoteRequest& req) {
  auto query = parse_query(req.query);
  if (!query) return text_answer(400, "Failed to deserialize query string");
  std::optional<std::string> t;
  // A request without seq keeps the default 0 and is cached under that number.
  PhotoWork w;
  bool seen_seq = false;
  for (const auto& [k, v] : *query) {
    if (k == "t") {
      if (t) return text_answer(400, "Failed to deserialize query string: duplicate field `t`");
      t = v;
    } else if (k == "seq") {
      auto n = read_seq(v);
      if (seen_seq || !n)
        return text_answer(400, "Failed to deserialize query string: invalid `seq`");
      seen_seq = true;
      w.seq = *n;
    }
  }
  const std::string token = remote_request_token(req.token_header, t);
  return with_token(*st.inner, token,
                    [&](const RemoteInner& g,
                        const RemoteDevice* d) -> std::variant<RemoteHttpAnswer, PhotoWork> {
                      if (!d) return text_answer(401, kNotPaired);
                      // Access covers the photo on display and those in the gallery. This comes
                      // before the cache lookup, so a cached render of a photo outside the session
                      // is refused too.
                      if (g.current_photo_id != id && !g.gallery_photos.count(id))
                        return text_answer(403, "Photo hors de la séance en cours");
                      if (auto hit = cached_render(g, id, w.seq))
                        return jpeg_response(AnswerBody(std::move(hit)));
                      // Copied because the render starts after the state lock is gone.
                      w.app = g.app_handle;
                      w.env = g.env;
                      return std::move(w);
                    });
}

}  // namespace

std::optional<RemoteHttpAnswer> remote_photo_at_once(RemoteRouteState& st, const std::string& id,
                                                     const RemoteRequest& req) {
  auto r = photo_request(st, id, req);
  if (auto* a = std::get_if<RemoteHttpAnswer>(&r)) return std::move(*a);
  return std::nullopt;
}

RemoteHttpAnswer serve_remote_photo(RemoteRouteState& st, const std::string& id,
                                    const RemoteRequest& req) {
  auto r = photo_request(st, id, req);
  if (auto* a = std::get_if<RemoteHttpAnswer>(&r)) return std::move(*a);
  const PhotoWork w = std::get<PhotoWork>(std::move(r));
  const std::uint64_t seq = w.seq;
  // One render at a time per gate. It is held until this function returns, past the cache
  // insertion, so a waiting request for the same photo and seq can find the finished bytes.
  std::lock_guard gate(*st.render_gate);
  // Another request may have rendered it while this one waited.
  if (auto hit = cached_render(*st.inner->read(), id, seq))
    return jpeg_response(AnswerBody(std::move(hit)));
  const auto start = std::chrono::steady_clock::now();
  // Three outcomes: empty if the render threw, an error result if it failed, otherwise the JPEG
  // bytes.
  std::optional<Result<std::vector<std::uint8_t>>> out;
  auto work = [&] {
    // Caught inside the task, because run_blocking may run it away from this call.
    try {
      out = st.render ? st.render(w.app, id) : render_remote_photo(w.app, id);
    } catch (const std::exception&) {
      out.reset();
    }
  };
  // The task writes to out by reference, so run_blocking must not return before it has finished. A
  // caller already on the blocking pool runs it directly rather than waiting on that pool from
  // within it.
  if (w.env.run_blocking && !st.on_blocking_pool)
    w.env.run_blocking(work);
  else
    work();
  if (!out) return text_answer(500, "Le rendu de la photo s'est interrompu");
  if (!*out) {
    ZV_WARN(kLogTarget, "[Remote] Rendu impossible : {}", out->error());
    return text_answer(500, out->error());
  }
  const auto& rendered = out->value();
  auto bytes = std::make_shared<const std::string>(rendered.begin(), rendered.end());
  ZV_DEBUG(kLogTarget, "[Remote] Rendu {} ({} Ko) en {}", id, bytes->size() / 1024,
           format_duration_debug(std::chrono::steady_clock::now() - start));
  {
    auto g = st.inner->write();
    auto& cache = g->render_cache;
    // Removes an entry with the same key first, so the pair of id and seq stays unique.
    cache.erase(
        std::remove_if(cache.begin(), cache.end(),
                       [&](const RenderCacheEntry& e) { return e.photo_id == id && e.seq == seq; }),
        cache.end());
    // New renders go to the back and the front is dropped first. A cache hit does not move an
    // entry, so eviction follows insertion order.
    cache.push_back({id, seq, bytes});
    while (cache.size() > kRenderCacheSize) cache.pop_front();
  }
  return jpeg_response(AnswerBody(std::move(bytes)));
}

// A changed stamp counts as a miss; the old entry stays until put replaces it or it is evicted.
std::shared_ptr<const CachedBody> ThumbBytesCache::find(const std::string& path,
                                                        const FileStamp& stamp) {
  std::lock_guard g(m_);
  auto it = by_path_.find(path);
  if (it == by_path_.end() || !(it->second->stamp == stamp)) return nullptr;
  // Moves the entry to the front as the most recently used. Splicing keeps list iterators valid,
  // so by_path_ needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->body;
}

void ThumbBytesCache::put(const std::string& path, const FileStamp& stamp,
                          std::shared_ptr<const std::string> bytes) {
  // A body larger than the whole budget would push out everything else and then itself.
  if (bytes->size() > max_bytes_) return;
  auto body = std::make_shared<const CachedBody>(std::move(bytes));
  std::lock_guard g(m_);
  if (auto it = by_path_.find(path); it != by_path_.end()) {
    // The replaced body's size must leave the total before its node is erased, otherwise bytes_
    // would drift upward.
    bytes_ -= it->second->body->bytes->size();
    lru_.erase(it->second);
    by_path_.erase(it);
  }
  // Counted before body is moved into the list, after which the pointer is null.
  bytes_ += body->bytes->size();
  lru_.push_front({path, stamp, std::move(body)});
  by_path_[path] = lru_.begin();
  while (!lru_.empty() && (lru_.size() > max_entries_ || bytes_ > max_bytes_)) {
    bytes_ -= lru_.back().body->bytes->size();
    // The map entry goes first, since its key is read from the node that pop_back destroys.
    by_path_.erase(lru_.back().path);
    lru_.pop_back();
  }
}

namespace {

// The refusal, else the thumbnail's path.
std::variant<RemoteHttpAnswer, std::string> thumb_request(RemoteRouteState& st,
                                                          const std::string& id,
                                                          const RemoteRequest& req) {
  auto query = parse_query(req.query);
  if (!query) return text_answer(400, "Failed to deserialize query string");
  const std::string token = remote_request_token(req.token_header, query_t(*query));
  return with_token(*st.inner, token,
                    [&](const RemoteInner& g,
                        const RemoteDevice* d) -> std::variant<RemoteHttpAnswer, std::string> {
                      if (!d) return text_answer(401, kNotPaired);
                      auto it = g.gallery_photos.find(id);
                      if (it == g.gallery_photos.end())
                        return text_answer(403, "Photo hors de la séance en cours");
                      // The photo belongs to the session but has no thumbnail, hence 404; an
                      // unknown id was refused with 403 above.
                      if (!it->second) return text_answer(404, "");
                      // Returned as a copy, because the gallery can be replaced once the lock is
                      // released.
                      return *it->second;
                    });
}

}  // namespace

std::optional<RemoteHttpAnswer> remote_thumb_at_once(RemoteRouteState& st, const std::string& id,
                                                     const RemoteRequest& req) {
  auto r = thumb_request(st, id, req);
  if (auto* a = std::get_if<RemoteHttpAnswer>(&r)) return std::move(*a);
  const auto& path = std::get<std::string>(r);
  const auto stamp = stamp_file(path);
  // A file that cannot be stamped is left to serve_remote_thumb, which answers 404 if the read
  // fails as well.
  if (!stamp) return std::nullopt;
  if (auto hit = st.thumbs->find(path, *stamp)) return jpeg_response(AnswerBody(std::move(hit)));
  return std::nullopt;
}

RemoteHttpAnswer serve_remote_thumb(RemoteRouteState& st, const std::string& id,
                                    const RemoteRequest& req) {
  auto r = thumb_request(st, id, req);
  if (auto* a = std::get_if<RemoteHttpAnswer>(&r)) return std::move(*a);
  const auto& path = std::get<std::string>(r);
  // Taken before the read and compared again after it; otherwise bytes read during a rewrite could
  // be cached under a stamp that does not describe them.
  const auto before = stamp_file(path);
  if (before)
    if (auto hit = st.thumbs->find(path, *before)) return jpeg_response(AnswerBody(std::move(hit)));
  auto bytes = read_regular_file(path, kMaxServedFile);
  if (!bytes) return text_answer(404, "");
  auto shared = std::make_shared<const std::string>(std::move(bytes).value());
  // Kept only when the file did not change during the read.
  if (before && stamp_file(path) == before) st.thumbs->put(path, *before, shared);
  return jpeg_response(AnswerBody(std::move(shared)));
}

RemoteHttpAnswer serve_outbox_file(RemoteRouteState& st, const std::string& batch,
                                   const std::string& file, const RemoteRequest& req) {
  auto query = parse_query(req.query);
  if (!query) return text_answer(400, "Failed to deserialize query string");
  const std::string token = remote_request_token(req.token_header, query_t(*query));
  // Kept apart from the lookup result, since an empty result alone could not tell an unpaired
  // device (401) from a missing file (404).
  bool paired = false;
  const auto where = with_token(*st.inner, token, [&](const RemoteInner& g, const RemoteDevice* d) {
    paired = d != nullptr;
    // The lookup receives the id of the device that owns the token, along with the batch and file
    // from the request.
    return d ? locate_outbox_file(g.outbox, d->id, batch, file) : std::nullopt;
  });
  if (!paired) return text_answer(401, kNotPaired);
  if (!where) return text_answer(404, "");
  auto bytes = read_regular_file(where->first, kMaxServedFile);
  if (!bytes) return text_answer(404, "");
  // The stored content type goes into a response header, so one with control characters is
  // answered with 500.
  if (!valid_header_value(where->second)) return text_answer(500, "");
  return {200, where->second, "no-store", std::move(bytes).value()};
}

}  // namespace zv::remote_viewer
