// A phone's upload body and its Content-Type (the input's first line): the boundary, the photo
// part with its file name and Base64 form, and the name it would be stored under.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_files.h"
#include "server_internal.h"

namespace {
const std::filesystem::path g_dir = zv::fuzz::make_dir("zelvio-fuzz-multipart");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::ws_server;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string content_type = input.substr(0, nl);
  const std::string body = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  std::string received = "photo.jpg", photo = body;
  if (auto boundary = multipart_boundary(content_type))
    std::tie(received, photo) = extract_multipart_photo(body, *boundary);
  (void)safe_upload_file_name(g_dir, received, "20260101_101010_123");
  (void)decode_canonical_base64(body);
  return 0;
}
