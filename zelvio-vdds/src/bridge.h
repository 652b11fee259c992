// The loopback bridge of a running application: its file, one HTTP/1.1 exchange per request on
// a fresh connection, the health check, starting the application and waiting for an open
// catalogue, and the three routes with their records.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zv::vdds {

struct BridgeInfo {
  uint16_t port = 0;
  std::string token;
};

struct Health {
  bool catalog_open = false;
};

struct MediaItem {
  std::string mmoid;
  std::string date;
  std::string time;
  std::optional<std::string> thumbnail;
  std::optional<std::string> sessionTitle;
  std::optional<std::string> stepName;
  std::optional<std::string> comment;
};

struct MediaResponse {
  bool found = false;
  std::vector<MediaItem> items;
  std::vector<std::string> warnings;
};

struct ExportRequest {
  std::string dir;
  std::vector<std::string> mmoids;
  std::optional<std::string> pvs;
};

struct ExportResponse {
  std::map<std::string, std::string> paths;
  std::map<std::string, std::string> errors;
};

struct ImportRequest {
  std::string birth;
  std::string ext_id;
  std::vector<std::string> files;
  std::string romexis_id;
};

struct ImportResponse {
  std::string status;
  uint64_t imported = 0;
  uint64_t already = 0;
  std::string message;
};

Result<BridgeInfo> parse_bridge_info(std::string_view bytes);
Result<Health> parse_health(std::string_view bytes);
Result<MediaResponse> parse_media_response(std::string_view bytes);
Result<ExportResponse> parse_export_response(std::string_view bytes);
Result<ImportResponse> parse_import_response(std::string_view bytes);
// Compact, keys in byte order.
std::string export_request_json(const ExportRequest& r);
std::string import_request_json(const ImportRequest& r);

struct BridgeReply {
  uint16_t status = 0;
  std::string body;
};

std::optional<std::filesystem::path> bridge_file_path();
// None when the file is missing or unreadable, or when its port is not listened on by a socket
// of this user (a stale file's port taken by someone else is never called).
std::optional<BridgeInfo> read_bridge_info();
// Whether a LISTEN socket that takes connections to 127.0.0.1:port belongs to this user, and
// only such sockets do, as /proc/net/tcp and tcp6 tell.
bool port_listened_by_user(uint16_t port);

Result<BridgeReply> bridge_http_request(const BridgeInfo& info, std::string_view method,
                                        std::string_view path,
                                        const std::optional<std::string>& body,
                                        std::chrono::milliseconds read_timeout);
// Reads one raw answer: the status line, Content-Length, the body.
Result<BridgeReply> parse_http_answer(std::string_view raw);
Result<bool> check_bridge_health(const BridgeInfo& info);
Status start_app_for_bridge();
Result<BridgeInfo> ensure_app_ready();

Result<MediaResponse> get_media_list(const BridgeInfo& info, std::string_view path,
                                     std::chrono::milliseconds read_timeout);
Result<ExportResponse> post_export_request(const BridgeInfo& info, std::string_view path,
                                           const ExportRequest& request,
                                           std::chrono::milliseconds read_timeout);
Result<ImportResponse> post_romexis_import(const BridgeInfo& info, std::string_view path,
                                           const ImportRequest& request,
                                           std::chrono::milliseconds read_timeout);

}  // namespace zv::vdds
