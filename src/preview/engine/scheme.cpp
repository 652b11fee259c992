// The `preview` scheme: the query read literally, /frame and /histogram queued to the engine
// with a one-shot responder, and the engine's reply turned into the response.
#include <unordered_map>

#include "engine_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/host/content_policy.h"

namespace zv::preview::engine {
// Splits on '&' and then on the first '=', with no percent or '+' decoding. "a=1&b&c=x=y" gives a
// "1", b an empty value and c "x=y". A repeated key keeps its last value, and an empty query still
// yields one entry with an empty key.
QueryMap parse_preview_query(std::string_view query) {
  QueryMap map;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      map[std::string(piece)] = "";
    else
      map[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    // Leaving the loop here, after the piece is stored, is what keeps the last piece, which has no
    // '&' behind it.
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return map;
}

// A missing key and a malformed or too large value both come back as nullopt, so callers cannot
// tell them apart.
std::optional<std::uint32_t> query_u32(const QueryMap& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  auto v = parse_unsigned(it->second, UINT32_MAX);
  if (!v) return std::nullopt;
  return std::uint32_t(*v);
}

namespace {

std::optional<float> query_f32(const QueryMap& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  auto v = parse_decimal_float(it->second);
  if (!v) return std::nullopt;
  return float(*v);
}

// The pointer refers into the map, so it is valid only while q lives and keeps that entry.
const std::string* query_text(const QueryMap& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? nullptr : &it->second;
}

}  // namespace

// Puts the common headers before the reply's own, which keep their order. Page scripts on another
// origin can read a custom header only if it is named in the expose list, so a new X- header in
// the engine's replies must be added there too.
host::SchemeResponse add_preview_cors_headers(PreviewReply reply) {
  host::SchemeResponse r;
  r.status = reply.status;
  r.headers.emplace_back("Access-Control-Allow-Origin", host::kPageOrigin);
  r.headers.emplace_back("Access-Control-Expose-Headers",
                         "X-Frame-Seq, X-Src-Rect, X-Out, X-Source-Kind, X-Source-Scale, "
                         "X-Proxy-Dims, X-Upgrade-Pending, X-Version, X-Render-Ms, X-Mip, X-Apron");
  r.headers.emplace_back("Cache-Control", "no-store");
  for (auto& h : reply.headers) r.headers.push_back(std::move(h));
  r.body = std::move(reply.body);
  return r;
}

// The responder of one request; released unanswered, the request ends with an error.
FrameResponder make_frame_responder(host::SchemeResponder respond) {
  // Both callbacks share the one responder, so it stays alive for whichever of them runs.
  auto shared = std::make_shared<host::SchemeResponder>(std::move(respond));
  return FrameResponder(
      [shared](PreviewReply reply) { (*shared)(add_preview_cors_headers(std::move(reply))); },
      [shared] {
        host::SchemeResponse r;
        r.status = 0;
        r.error = "aperçu : requête abandonnée sans réponse";
        (*shared)(std::move(r));
      });
}

// Runs on the caller's side and answers malformed requests itself; valid ones are handed over with
// their responder, and the answer then comes from the engine.
void serve_preview_request(PreviewEngine& engine, const host::SchemeRequest& req,
                           FrameResponder responder) {
  const std::string path = req.path.empty() ? "/" : req.path;
  const QueryMap q = parse_preview_query(req.query);
  if (path == "/frame") {
    const std::string* pane = query_text(q, "pane");
    auto sx = query_f32(q, "sx"), sy = query_f32(q, "sy"), sw = query_f32(q, "sw"),
         sh = query_f32(q, "sh");
    auto ow = query_u32(q, "ow"), oh = query_u32(q, "oh");
    // These seven are required, and a value that fails to parse is refused like a missing one.
    // seq, hist and tier are optional.
    if (!pane || !sx || !sy || !sw || !sh || !ow || !oh) {
      responder(plain_text_reply(400, "paramètres frame manquants (pane, sx, sy, sw, sh, ow, oh)"));
      return;
    }
    FrameMsg f;
    f.pane = *pane;
    if (const std::string* seq = query_text(q, "seq"))
      f.seq = parse_unsigned(*seq, UINT64_MAX).value_or(0);
    f.sx = *sx;
    f.sy = *sy;
    f.sw = *sw;
    f.sh = *sh;
    f.ow = *ow;
    f.oh = *oh;
    const std::string* hist = query_text(q, "hist");
    // Just the exact text "1" turns the histogram on; "true" leaves it off.
    f.hist = hist && *hist == "1";
    const std::string* tier = query_text(q, "tier");
    f.tier_proxy = tier && *tier == "proxy";
    // From here on the responder belongs to the message, so nothing below may answer through it.
    f.responder = std::move(responder);
    if (!send_engine_message(engine, std::move(f)))
      ZV_ERROR(kTarget, "[Engine] moteur arrêté, frame perdue");
    return;
  }
  if (path == "/histogram") {
    const std::string* pane = query_text(q, "pane");
    if (!pane) {
      responder(plain_text_reply(400, "pane manquant"));
      return;
    }
    (void)send_engine_message(engine, HistogramMsg{*pane, std::move(responder)});
    return;
  }
  responder(plain_text_reply(404, "route inconnue " + path));
}

// Looks the engine up on each request. The responder is wrapped only once an engine is found,
// because the wrapper would report an error if it were released unanswered.
void handle_preview_protocol(host::App app, host::SchemeRequest request,
                             host::SchemeResponder responder) {
  auto engine = app.try_state<PreviewEngine>();
  if (!engine) {
    // Before setup has started the engine, the service is not there yet.
    host::SchemeResponse r;
    r.status = 503;
    r.headers.emplace_back("Content-Type", "text/plain");
    responder(std::move(r));
    return;
  }
  serve_preview_request(*engine, request, make_frame_responder(std::move(responder)));
}

}  // namespace zv::preview::engine
