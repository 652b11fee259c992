// Round trips through the desktop front end, timed inside the page: a trivial synchronous
// command (page → dispatcher → page) one at a time and 64 in flight, and a 1920×1080 RGBA
// frame (8 MiB) through the preview scheme into the page. Runs on an X server
// (scripts/desktop-session.sh); ZELVIO_BENCH_SMOKE=1 makes the runs short.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "../host/src/app_core.h"
#include "zelvio/host/builder.h"
#include "zelvio/host/desktop/desktop.h"

using namespace zv;
using namespace zv::host;

namespace {

// Runs the desktop application with one window and a command that does nothing, and lets a script
// inside the page time that command and fetches of a fixed frame. main stays in the application's
// run call while run_bench, on its own thread, waits for the page, sends the script and prints the
// numbers it returns. It then asks the application to exit, which lets main finish. The result
// travels through rc, which starts at 1 so that a run that ends without figures counts as failed.
Result<json> page(App app, const std::string& script) {
  // The callback shares ownership of the promise, and get() blocks until it has set a value. The
  // caller must therefore not be the thread that delivers the answer.
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  deliver_eval(app, "main", script, [p](Result<json> r) { p->set_value(std::move(r)); });
  return f.get();
}

// The comparator is needed because JavaScript sorts numbers as text by default, with 10 before 9.
// With 60 samples p99 is index floor(59.4) = 59, the largest one.
const char* kStats = R"(
  const stats = (xs) => { xs.sort((a, b) => a - b);
    return {median: xs[Math.floor(xs.length / 2)], p99: xs[Math.min(xs.length - 1, Math.floor(xs.length * 0.99))]}; };
)";

void run_bench(App app, int* rc) {
  // Polls for at least 30 s in all, 600 tries 50 ms apart; an error from the page counts as not
  // ready. After the last try the script is sent all the same, and its failure is then reported
  // below.
  for (int i = 0; i < 600; ++i) {
    auto r = page(app, "return document.readyState === 'complete' && !!window.__ZELVIO__;");
    if (r && r.value() == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool smoke = std::getenv("ZELVIO_BENCH_SMOKE") != nullptr;
  const int calls = smoke ? 200 : 5000, frames = smoke ? 5 : 60;
  // CALLS and FRAMES are placeholders filled in below. The 50 calls before the first clock reading
  // warm the path up. Command times are converted to microseconds, so 250 ms over 5,000 calls
  // gives 50, while frame times stay in milliseconds.
  std::string script = std::string(kStats) + R"(
    const z = window.__ZELVIO__;
    for (let i = 0; i < 50; i++) await z.invoke('bench_noop', {});
    // The page's clock is coarsened (a millisecond or more): whole runs are timed, and a batch
    // of 64 calls in flight is timed from its first send to its last answer.
    let t0 = performance.now();
    for (let i = 0; i < CALLS; i++) await z.invoke('bench_noop', {});
    const one = (performance.now() - t0) * 1000 / CALLS;
    const batches = [];
    t0 = performance.now();
    for (let b = 0; b < CALLS / 64; b++) { const t = performance.now();
      await Promise.all(Array.from({length: 64}, () => z.invoke('bench_noop', {})));
      batches.push((performance.now() - t) * 1000); }
    const perSecond = Math.floor(CALLS / 64) * 64 / ((performance.now() - t0) / 1000);
    const url = 'preview://localhost/frame?w=1920&h=1080';
    let bytes = 0;
    const frame = [];
    for (let i = 0; i < FRAMES; i++) { const t = performance.now();
      bytes = (await (await fetch(url)).arrayBuffer()).byteLength; frame.push(performance.now() - t); }
    return {one, batch: stats(batches), perSecond, frame: stats(frame), bytes};)";
  auto replace = [&](const std::string& k, int v) {
    // Built by appends: GCC 12 misreads string::replace here as an overlapping copy.
    std::string out;
    std::size_t from = 0;
    // The search resumes after each match in the untouched script, so inserted digits are never
    // scanned again. It is case-sensitive: "i < CALLS" becomes "i < 5000", while the word "calls"
    // in the script's comment stays.
    for (auto at = script.find(k); at != std::string::npos; at = script.find(k, from)) {
      out.append(script, from, at - from);
      out.append(std::to_string(v));
      from = at + k.size();
    }
    out.append(script, from, std::string::npos);
    script = std::move(out);
  };
  replace("CALLS", calls);
  replace("FRAMES", frames);
  auto r = page(app, script);
  if (!r) {
    std::fprintf(stderr, "bench failed: %s\n", r.error().c_str());
    *rc = 1;
  } else {
    // The keys read here must match the object returned at the end of the script.
    const json& j = r.value();
    std::printf("sync command, 1 in flight: %.1f us per round trip (mean of %d calls)\n",
                j["one"].get<double>(), calls);
    std::printf(
        "sync command, 64 in flight: %.0f calls/s; a batch of 64 answered in median %.0f us, "
        "p99 %.0f us\n",
        j["perSecond"].get<double>(), j["batch"]["median"].get<double>(),
        j["batch"]["p99"].get<double>());
    std::printf(
        "preview frame 1920x1080 RGBA (%lld bytes): median %.1f ms, p99 %.1f ms per frame (target "
        "33 ms)\n",
        j["bytes"].get<long long>(), j["frame"]["median"].get<double>(),
        j["frame"]["p99"].get<double>());
    *rc = 0;
  }
  app.exit(*rc);
}

}  // namespace

int main() {
  Builder b;
  b.invoke_handler([](Call&& call) {
    if (call.name != "bench_noop") return false;
    call.reply.resolve(json(nullptr));
    return true;
  });
  // One rendered frame's worth of pixels, answered from a thread of its own like the engine's.
  auto frame = std::make_shared<Bytes>(std::size_t(1920) * 1080 * 4, 0x80);
  // The shared pointer is copied into the detached thread, which keeps the pixels alive until the
  // answer is sent. The query is not read: each request gets the same 1920 × 1080 × 4 = 8,294,400
  // bytes, and copying them into the response is part of the measured time.
  b.register_uri_scheme("preview", [frame](App, SchemeRequest, SchemeResponder respond) {
    std::thread([frame, respond] {
      SchemeResponse r;
      r.status = 200;
      // Lets fetch() read the body even when the page's origin differs from that of the preview
      // scheme.
      r.headers = {{"Access-Control-Allow-Origin", "*"},
                   {"Content-Type", "application/octet-stream"}};
      r.body = *frame;
      respond(std::move(r));
    }).detach();
  });
  int rc = 1;
  b.setup([&rc](App app) {
    // run_bench waits for answers from the page, so it gets its own thread and setup returns at
    // once. The pointer to rc stays valid because main does not return before run does.
    std::thread(run_bench, app, &rc).detach();
    return Status{};
  });
  RunOptions o;
  o.frontend = FrontendChoice::Desktop;
  o.desktop = &open_desktop_frontend;
  WindowConfig main;
  main.label = "main";
  main.width = 400;
  main.height = 300;
  o.windows.push_back(main);
  auto r = b.run(std::move(o));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  // _Exit skips destructors, exit handlers and the flushing of standard streams, so the printed
  // figures have to be flushed first.
  std::fflush(nullptr);
  std::_Exit(rc);
}
