#include <algorithm>

#include "remote_internal.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/network/remote_routes.h"

namespace zv::remote {

namespace {

constexpr std::size_t kMaxServedFile = std::size_t(1) << 30;

RemoteHttpAnswer text_answer(unsigned status, std::string body) {
  return {status, body.empty() ? "" : "text/plain; charset=utf-8", "", std::move(body)};
}

RemoteHttpAnswer jpeg_response(std::string bytes) { return {200, "image/jpeg", "no-store", std::move(bytes)}; }

bool valid_header_value(const std::string& v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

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
  if (d.empty() || d.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = v * 10 + std::uint64_t(c - '0');
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

}  // namespace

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
  if (!is_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    auto k = percent_decode(part.substr(0, eq), true);
    auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) return std::nullopt;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

RemoteHttpAnswer serve_remote_photo(RemoteRouteState& st, const std::string& id, const RemoteRequest& req) {
  auto query = parse_query(req.query);
  if (!query) return text_answer(400, "Failed to deserialize query string");
  std::optional<std::string> t;
  std::uint64_t seq = 0;
  bool seen_seq = false;
  for (const auto& [k, v] : *query) {
    if (k == "t") {
      if (t) return text_answer(400, "Failed to deserialize query string: duplicate field `t`");
      t = v;
    } else if (k == "seq") {
      auto n = read_seq(v);
      if (seen_seq || !n) return text_answer(400, "Failed to deserialize query string: invalid `seq`");
      seen_seq = true;
      seq = *n;
    }
  }
  const std::string token = remote_request_token(req.token_header, t);
  host::App app;
  RemoteEnvironment env;
  {
    auto g = st.inner->write();
    if (!check_remote_token(*g, token)) return text_answer(401, kNotPaired);
    if (g->current_photo_id != id && !g->gallery_photos.count(id))
      return text_answer(403, "Photo hors de la séance en cours");
    app = g->app_handle;
    env = g->env;
  }
  std::lock_guard gate(*st.render_gate);
  {
    auto g = st.inner->read();
    for (const auto& e : g->render_cache)
      if (e.photo_id == id && e.seq == seq) return jpeg_response(std::string(e.jpeg->begin(), e.jpeg->end()));
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<Result<std::vector<std::uint8_t>>> out;
  auto work = [&] {
    try {
      out = st.render ? st.render(app, id) : render_remote_photo(app, id);
    } catch (const std::exception&) {
      out.reset();
    }
  };
  if (env.run_blocking && !st.on_blocking_pool)
    env.run_blocking(work);
  else
    work();
  if (!out) return text_answer(500, "Le rendu de la photo s'est interrompu");
  if (!*out) {
    ZV_WARN(kLogTarget, "[Remote] Rendu impossible : {}", out->error());
    return text_answer(500, out->error());
  }
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*out).value());
  ZV_DEBUG(kLogTarget, "[Remote] Rendu {} ({} Ko) en {}", id, bytes->size() / 1024,
           format_duration_debug(std::chrono::steady_clock::now() - start));
  {
    auto g = st.inner->write();
    auto& cache = g->render_cache;
    cache.erase(std::remove_if(cache.begin(), cache.end(),
                               [&](const RenderCacheEntry& e) { return e.photo_id == id && e.seq == seq; }),
                cache.end());
    cache.push_back({id, seq, bytes});
    while (cache.size() > kRenderCacheSize) cache.pop_front();
  }
  return jpeg_response(std::string(bytes->begin(), bytes->end()));
}

RemoteHttpAnswer serve_remote_thumb(RemoteRouteState& st, const std::string& id, const RemoteRequest& req) {
  auto query = parse_query(req.query);
  if (!query) return text_answer(400, "Failed to deserialize query string");
  const std::string token = remote_request_token(req.token_header, query_t(*query));
  std::string path;
  {
    auto g = st.inner->write();
    if (!check_remote_token(*g, token)) return text_answer(401, kNotPaired);
    auto it = g->gallery_photos.find(id);
    if (it == g->gallery_photos.end()) return text_answer(403, "Photo hors de la séance en cours");
    if (!it->second) return text_answer(404, "");
    path = *it->second;
  }
  auto bytes = read_regular_file(path, kMaxServedFile);
  if (!bytes) return text_answer(404, "");
  return jpeg_response(std::move(bytes).value());
}

RemoteHttpAnswer serve_outbox_file(RemoteRouteState& st, const std::string& batch, const std::string& file,
                                   const RemoteRequest& req) {
  auto query = parse_query(req.query);
  if (!query) return text_answer(400, "Failed to deserialize query string");
  const std::string token = remote_request_token(req.token_header, query_t(*query));
  std::optional<std::pair<fs::path, std::string>> where;
  {
    auto g = st.inner->write();
    auto device = check_remote_token(*g, token);
    if (!device) return text_answer(401, kNotPaired);
    where = locate_outbox_file(g->outbox, device->id, batch, file);
  }
  if (!where) return text_answer(404, "");
  auto bytes = read_regular_file(where->first, kMaxServedFile);
  if (!bytes) return text_answer(404, "");
  if (!valid_header_value(where->second)) return text_answer(500, "");
  return {200, where->second, "no-store", std::move(bytes).value()};
}

}  // namespace zv::remote
