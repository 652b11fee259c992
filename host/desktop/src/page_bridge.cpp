// The page's calls (script messages) into the dispatcher, and the answers and events back
// into the pages, always on the main thread and always as JSON that we wrote.
#include <string>

#include "desktop_internal.h"
#include "zelvio/core/base64.h"
#include "zelvio/core/log.h"
#include "zelvio/host/content_policy.h"

namespace zv::host {
namespace {

constexpr const char* kTarget = "zelvio_host::desktop";

std::string js_string_prop(JSCValue* obj, const char* name, bool& ok) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  ok = v && jsc_value_is_string(v);
  std::string out;
  if (ok) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Sends the answer to the page that made the call, if it is still there.
Reply page_reply(std::weak_ptr<NativeWindow> weak, App app, double id) {
  return Reply([weak, app, id](bool ok, const ordered_json& value) {
    if (ok && value.is_binary()) {
      // A raw binary answer reaches the page as an ArrayBuffer.
      std::string script =
          "window.__ZELVIO__._replyBytes(" + script_json(ordered_json(id)) + ",\"" +
          base64_encode(value.get_binary().data(), value.get_binary().size()) + "\")";
      app.run_on_main([weak, script = std::move(script)] {
        if (auto w = weak.lock()) run_page_script(*w, script);
      });
      return;
    }
    std::string body;
    try {
      body = script_json(value);
    } catch (const json::exception& e) {
      ok = false;
      body = script_json(ordered_json(std::string(e.what())));
    }
    std::string script = "window.__ZELVIO__._reply(" + script_json(ordered_json(id)) + "," +
                         (ok ? "true" : "false") + "," + body + ")";
    app.run_on_main([weak, script = std::move(script)] {
      if (auto w = weak.lock()) run_page_script(*w, script);
    });
  });
}

}  // namespace

std::string script_json(const ordered_json& v) { return v.dump(-1, ' ', true); }

void on_page_message(NativeWindow& w, JSCValue* msg) {
  if (!w.view || !msg || !jsc_value_is_object(msg)) return;
  // Commands come only from the application's own pages.
  const char* uri = webkit_web_view_get_uri(w.view);
  std::string_view origin(kPageOrigin);
  if (!uri ||
      std::string_view(uri).substr(0, origin.size() + 1) != std::string(kPageOrigin) + "/") {
    ZV_WARN(kTarget, "[Desktop] Appel refusé d'une page étrangère: {}", url_origin(uri ? uri : ""));
    return;
  }
  JSCValue* idv = jsc_value_object_get_property(msg, "id");
  const double id = idv && jsc_value_is_number(idv) ? jsc_value_to_double(idv) : 0;
  if (idv) g_object_unref(idv);
  auto it = native_windows().find(w.cfg.label);
  std::weak_ptr<NativeWindow> weak = it != native_windows().end() ? it->second : nullptr;

  Call call;
  call.reply = page_reply(weak, w.app, id);
  bool ok = false;
  call.name = js_string_prop(msg, "cmd", ok);
  if (!ok) {
    call.reply.reject("invalid request: no command");
    return;
  }
  // Typed arrays do not survive the script message as such: the page sends their base64.
  std::string b64 = js_string_prop(msg, "bytes", ok);
  if (ok) {
    auto bytes = base64_decode(b64);
    if (!bytes) {
      call.reply.reject("invalid request: bytes must be base64");
      return;
    }
    call.payload = std::move(*bytes);
  } else {
    std::string text = js_string_prop(msg, "args", ok);
    auto args = ok ? parse_json(text) : Result<json>(json::object());
    if (!args) {
      call.reply.reject("invalid request: " + args.error());
      return;
    }
    call.payload = std::move(args).value();
  }
  // On the main thread: synchronous commands run here, one after another, in call order.
  deliver_call(w.app, std::move(call), w.cfg.label);
}

}  // namespace zv::host
