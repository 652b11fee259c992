// The web context's URI schemes: the embedded pages from memory, each with the content policy,
// and every scheme the application registered (preview, asset), answered asynchronously.
#include <cstdlib>

#include "desktop_internal.h"
#include "zelvio/host/assets.h"
#include "zelvio/host/content_policy.h"

namespace zv::host {
namespace {

// The body is copied into the GBytes, so r only has to live until this returns. An empty body, as
// in a 204, gives a stream of length 0. The request itself is not released here: a caller that
// took a reference on it drops that after this returns.
void finish(WebKitURISchemeRequest* req, const SchemeResponse& r) {
  GBytes* body = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, gint64(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    soup_message_headers_append(h, k.c_str(), v.c_str());
    // Header names are case-insensitive, so "content-type" matches too. The value goes both into
    // the headers and into the response's own content type.
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(resp, v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(body);
}

SchemeResponse page_response(const std::string& path) {
  auto asset = find_asset(path);
  if (!asset) return SchemeResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, {}, {}};
  SchemeResponse r;
  std::string mime(asset->mime);
  // "text/html" becomes "text/html; charset=utf-8", while "image/png" stays as it is.
  if (mime.rfind("text/", 0) == 0) mime += "; charset=utf-8";
  r.headers = {{"Content-Type", mime},
               {"Content-Security-Policy", content_policy(configured_servers())},
               {"Cache-Control", "no-store"}};
  r.body.assign(asset->data.begin(), asset->data.end());
  return r;
}

void on_page_request(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  SchemeResponse r = page_response(path);
#ifdef ZELVIO_TEST_HOOKS
  // The test build can hold the splash page back, as a slow start would.
  if (const char* d = std::getenv("ZELVIO_TEST_SPLASH_DELAY_MS");
      d && path == "/splashscreen.html") {
    g_object_ref(req);
    // The timer fires after this function has returned, so the response moves to the heap and the
    // request gets a reference of its own.
    auto* held = new SchemeResponse(std::move(r));
    struct Held {
      WebKitURISchemeRequest* req;
      SchemeResponse* r;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::atoi(d)),
        [](gpointer p) -> gboolean {
          auto* h = static_cast<Held*>(p);
          finish(h->req, *h->r);
          g_object_unref(h->req);
          delete h->r;
          delete h;
          // One shot only: h is already deleted, so the timer must not fire again.
          return G_SOURCE_REMOVE;
        },
        new Held{req, held}, nullptr);
    return;
  }
#endif
  finish(req, r);
}

// One scheme request until it is answered; one that is dropped unanswered fails the page's
// request instead of leaving it pending. Reached from any thread; WebKit only on the main one.
struct Pending {
  App app;
  WebKitURISchemeRequest* req;
  std::atomic<bool> answered{false};
  // The reference taken here is dropped exactly once, on the main thread, by the task that
  // answer() or the destructor posts.
  Pending(App a, WebKitURISchemeRequest* r) : app(std::move(a)), req(r) { g_object_ref(req); }
  ~Pending() {
    // The task runs when this object may be gone, so it captures the bare pointer and never this.
    WebKitURISchemeRequest* r = req;
    if (answered) return;
    app.run_on_main([r] {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "requête abandonnée");
      webkit_uri_scheme_request_finish_error(r, e);
      g_error_free(e);
      g_object_unref(r);
    });
  }
  void answer(SchemeResponse resp) {
    // The first answer wins, whichever thread it comes from; a later one returns without touching
    // the request.
    if (answered.exchange(true)) return;
    WebKitURISchemeRequest* r = req;
    // An error text takes precedence over status, headers and body: the page's fetch fails instead
    // of getting a response.
    if (!resp.error.empty()) {
      app.run_on_main([r, text = std::move(resp.error)] {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
        webkit_uri_scheme_request_finish_error(r, e);
        g_error_free(e);
        g_object_unref(r);
      });
      return;
    }
    app.run_on_main([r, resp = std::move(resp)] {
      finish(r, resp);
      g_object_unref(r);
    });
  }
};

void on_app_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  // Aliasing an empty shared_ptr gives an App that points at the core without owning it, so
  // neither it nor its copies keep the core alive.
  App app(std::shared_ptr<AppCore>(std::shared_ptr<void>(), core));
  // After this function returns, only the callback's copies hold p. When the last one goes without
  // an answer, the destructor fails the request.
  auto p = std::make_shared<Pending>(app, req);
  deliver_fetch(app, webkit_uri_scheme_request_get_uri(req),
                [p](SchemeResponse r) { p->answer(std::move(r)); });
}

}  // namespace

void register_schemes(App app, WebKitWebContext* ctx) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_web_context_register_uri_scheme(ctx, kPageScheme, on_page_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kPageScheme);
  // The page's origin differs from that of the application's schemes, so its fetches to them are
  // cross-origin and need CORS enabled on the scheme below.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kPageScheme);
  for (const auto& scheme : app_scheme_names(app)) {
    // The raw core pointer comes back as the data argument of on_app_scheme_request. No destroy
    // function is given, so WebKit does not free it.
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_app_scheme_request, app.core(),
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  }
}

}  // namespace zv::host
