// The RAW library behind the three commands: LibRaw kept quiet (the program writes nothing but
// its outputs) and made to report data errors, plus the loading shared by decode and dimensions.
#pragma once

#include <libraw.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"

namespace zv::raw_decoder {

class RawImage : public LibRaw {
 public:
  RawImage();

  // The library's text for a LibRaw status code, with what it reported on the side (end of
  // file, corrupt data offset, the camera it could not handle).
  std::string render(int code) const;

  // Open by path and decode image 0 ("decode_file: ..." on failure).
  Status open_and_unpack_file(const std::string& path);

  // The library met the end of the file while it read the picture's data.
  bool ended_early() const { return data_eof_; }

  // The per-channel factors the library's scaling multiplied (raw - black) by.
  const std::array<float, 4>& applied_scale() const { return applied_scale_; }

  // Keeps the file's bytes for the library, which reads them in place.
  std::vector<std::uint8_t> file_bytes;

 protected:
  void scale_colors_loop(float scale_mul[4]) override;

 private:
  static void on_data_error(void* self, const char* file, int offset);
  static void on_memory_error(void*, const char*, const char*) {}

  bool data_eof_ = false;
  long long data_corrupt_at_ = -1;
  std::array<float, 4> applied_scale_{1, 1, 1, 1};
};

// Reads the whole file, identifies its format and decodes image 0 in full. Messages:
// "read RAW file <path>" (system cause), "get_decoder: ...", "raw_image decode: ...".
Result<std::unique_ptr<RawImage>> load_raw_image(const std::string& path);

}  // namespace zv::raw_decoder
