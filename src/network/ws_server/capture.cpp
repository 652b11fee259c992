#include <turbojpeg.h>

#include <cstring>

#include "server_internal.h"
#include "zelvio/host/window_capture.h"

namespace zv::ws_server {

namespace {

constexpr std::size_t kJpegReserve = 524288;

struct Jpeg {
  std::vector<unsigned char> bytes;
  std::uint32_t width = 0, height = 0;
};

// Baseline JPEG, quality 90, no chroma subsampling; the fourth byte of each pixel is ignored.
Result<Jpeg> encode_frame(const host::ClientAreaPixels& p) {
  tjhandle tj = tjInitCompress();
  if (!tj) return fail(std::string("Encodage JPEG: ") + tjGetErrorStr2(nullptr));
  unsigned long size = kJpegReserve;
  unsigned char* out = tjAlloc(int(size));
  const int rc = tjCompress2(tj, p.rgba.data(), int(p.width), 0, int(p.height), TJPF_RGBX, &out,
                             &size, TJSAMP_444, 90, 0);
  Result<Jpeg> r = fail("Encodage JPEG: " + std::string(tjGetErrorStr2(tj)));
  if (rc == 0) r = Jpeg{std::vector<unsigned char>(out, out + size), p.width, p.height};
  tjFree(out);
  tjDestroy(tj);
  return r;
}

Result<Jpeg> capture_window_jpeg(const host::App& app) {
  ZV_TRY(auto pixels, host::capture_client_area(app, "main"));
  return encode_frame(pixels);
}

void put_le32(json::binary_t& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

Result<json> webrtc_capture_frame(cmd::Ctx& c) {
  if (!c.app().windows().get("main")) return fail("Fenêtre principale introuvable");
  auto job = c.app().runtime().spawn_blocking([app = c.app()] { return capture_window_jpeg(app); });
  auto joined = job.get();
  if (!joined) return fail("Capture interrompue: " + joined.error());
  ZV_TRY(auto jpeg, std::move(joined).value());
  json::binary_t out;
  out.reserve(8 + jpeg.bytes.size());
  put_le32(out, jpeg.width);
  put_le32(out, jpeg.height);
  out.insert(out.end(), jpeg.bytes.begin(), jpeg.bytes.end());
  // A binary value: the front ends answer it as raw bytes, not JSON.
  return json::binary(std::move(out));
}

}  // namespace zv::ws_server
