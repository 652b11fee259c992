// What the server's parts share: its context, the answer writers and the route handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "zelvio/network/ws_server/ws_server.h"
#include "zelvio/network/ws_server/ws_server_routes.h"

namespace zv::ws_server {

inline constexpr std::uint64_t kBodyLimit = 52428800;
// A phone sends only small JSON texts; anything larger ends its session.
inline constexpr std::size_t kPhoneMessageLimit = 1024 * 1024;

struct PhoneTimings {
  std::chrono::milliseconds ping{15000};
  std::chrono::milliseconds idle{45000};
  // A connection that sends no request head for this long is dropped.
  std::chrono::milliseconds head{300000};
  // ZELVIO_MOBILE_PING_MS, ZELVIO_MOBILE_IDLE_MS and ZELVIO_MOBILE_HEAD_MS shorten them for tests.
  static PhoneTimings from_environment();
};

struct ServerContext {
  std::shared_ptr<MobileServerState> state;
  std::optional<TabletRoutes> tablets;
  PhoneTimings timings;
};

using Answer = http::response<http::string_body>;

// An answer of a phone route: CORS-open, JSON or plain text.
Answer phone_answer(const IncomingRequest& req, http::status status, std::string body,
                    const char* content_type);
Answer api_answer(const IncomingRequest& req, http::status status, bool success,
                  std::optional<ordered_json> data = std::nullopt,
                  std::optional<std::string> error = std::nullopt);
// Writes the answer; the connection then serves its next request, or is closed when
// `keep_alive` is false or the request did not ask for it.
void write_answer(std::shared_ptr<IncomingRequest> req, Answer answer, bool keep_alive);

// Reads the next request head of the connection (from what `req->buffer` already holds, then
// the stream) and routes it; a head that does not parse ends the connection.
void read_request(std::shared_ptr<ServerContext> ctx, std::shared_ptr<IncomingRequest> req);

void serve_phone_ws(std::shared_ptr<ServerContext> ctx, std::shared_ptr<IncomingRequest> req);
void handle_mobile_upload(std::shared_ptr<ServerContext> ctx, std::shared_ptr<IncomingRequest> req);

// The photo of a multipart body: (received name, bytes). Never fails: without a usable part
// the whole body is the photo and the name is "photo.jpg".
std::pair<std::string, std::string> extract_multipart_photo(const std::string& body,
                                                            const std::string& boundary);
// The boundary parameter of a content type, unquoted, or nothing without "boundary=".
std::optional<std::string> multipart_boundary(const std::string& content_type);
// Strict standard Base64: padding required, canonical, no stray bits.
Result<std::string> decode_canonical_base64(std::string_view text);

struct SafeUploadName {
  std::string final_name;
  std::filesystem::path full_path;
};
// `stamp` is the UTC time of naming as "%Y%m%d_%H%M%S_%3f".
std::optional<SafeUploadName> safe_upload_file_name(const std::filesystem::path& upload_dir,
                                                    const std::string& received,
                                                    const std::string& stamp);
std::string upload_time_stamp();
// Created exclusively: a final name already taken gets "-2", "-3", … before its extension.
// Gives the name and path written, or the system's error text.
Result<SafeUploadName> write_upload_exclusively(const SafeUploadName& name,
                                                const std::string& bytes);

// The main window's client area: width and height (little-endian), then the JPEG.
Result<json> webrtc_capture_frame(cmd::Ctx& c);

}  // namespace zv::ws_server
