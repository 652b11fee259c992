/*
 * Opens HEIF sources with libheif and gives their pixels, size, colour description or EXIF block.
 * Decoding, sizing and profile reading start in open_primary, which yields a context and primary
 * image handle only when a decoder for the coding exists. The EXIF path opens its own context and
 * needs no decoder. Library objects sit in unique_ptrs, so an early return frees what was made so
 * far. Failures become a HeifError, which keeps a missing codec apart from other errors, or an
 * empty optional for the profile and EXIF block.
 */
#include "zelvio/imaging/heif.h"

#include <libheif/heif.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "decode_util.h"
#include "heif_internal.h"
#include "zelvio/core/text.h"
#include "zelvio/imaging/decode.h"

namespace zv::imaging {

namespace {

constexpr const char* kSimulateMissing = "ZELVIO_SIMULATE_HEIF_CODEC_MISSING";

// Once per process, before any other libheif call: its own lazy set-up is not safe against two
// first calls on different threads. Never undone.
void ensure_heif_init() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

struct CtxFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// Members are destroyed in reverse order, so the handle is released before the context it came
// from; keep `ctx` declared first.
struct Opened {
  std::unique_ptr<heif_context, CtxFree> ctx;
  std::unique_ptr<heif_image_handle, HandleFree> handle;
  heif_compression_format format = heif_compression_HEVC;
};

// The coding the primary image needs, from the file's brand: AV1 for AVIF, else HEVC.
heif_compression_format coding_of(const Source& source) {
  // A source whose start cannot be read is treated as HEVC rather than as an error.
  auto head = detail::read_file_prefix(source, 64);
  if (!head) return heif_compression_HEVC;
  const char* mime = heif_get_file_mime_type(head->data(), int(head->size()));
  // Only the first 10 characters are compared, so "image/avif-sequence" also counts as AV1.
  if (mime && std::strncmp(mime, "image/avif", 10) == 0) return heif_compression_AV1;
  return heif_compression_HEVC;
}

// The context reads the source's bytes in place when it has them: they outlive it.
heif_error read_context(heif_context* ctx, const Source& source) {
  if (const auto* b = source.bytes())
    return heif_context_read_from_memory_without_copy(ctx, b->data(), b->size(), nullptr);
  return heif_context_read_from_file(ctx, source.path().c_str(), nullptr);
}

// The library's failure; one that met the end of the data tells the watch of a cut file.
HeifError failure(const heif_error& err) {
  // The note goes to the watch on the calling thread, so a caller can tell a cut file from other
  // failures although both come back as Other.
  if (err.subcode == heif_suberror_End_of_data) CutShortWatch::note();
  return HeifError::Other(err.message);
}

// Each step relies on the one before: library set-up, context, reading, primary handle, decoder
// check. The handle is valid only while the context's data is, hence both are returned together.
HeifResult<Opened> open_primary(const Source& source) {
  ensure_heif_init();
  Opened o;
  o.ctx.reset(heif_context_alloc());
  if (!o.ctx) return HeifError::Other("heif_context_alloc");
  heif_error err = read_context(o.ctx.get(), source);
  if (err.code != heif_error_Ok) return failure(err);
  heif_image_handle* h = nullptr;
  err = heif_context_get_primary_image_handle(o.ctx.get(), &h);
  if (err.code != heif_error_Ok) return failure(err);
  o.handle.reset(h);
  o.format = coding_of(source);
  // Checked here rather than at decode time, so heif_dimensions and read_heif_color_profile also
  // stop on a missing codec although they decode no pixels.
  if (!heif_have_decoder_for_format(o.format)) return HeifError::CodecMissing();
  return o;
}

// Both codes must match: other unsupported features stay ordinary errors and do not lead the user
// to install a codec.
bool is_codec_missing(const heif_error& err) {
  return err.code == heif_error_Unsupported_feature &&
         err.subcode == heif_suberror_Unsupported_codec;
}

}  // namespace

bool is_heif_extension(const std::filesystem::path& path) {
  const auto ext = lower_extension(path.filename().string());
  return ext && (*ext == "heic" || *ext == "heif" || *ext == "hif");
}

const std::string& heif_codec_missing_message() {
  // Static because the function returns a reference; the string is built on the first call and
  // stays valid for later ones.
  static const std::string kMessage =
      "Le codec HEIF/HEVC n'est pas installé sur ce poste. Installez gratuitement « Extensions "
      "d'image HEIF » et « Extensions vidéo HEVC » depuis le Microsoft Store, puis relancez "
      "l'import.";
  return kMessage;
}

std::string heif_error_message(const HeifError& error) {
  if (error.kind == HeifError::Kind::CodecMissing) return heif_codec_missing_message();
  return "Décodage HEIF impossible: " + error.text;
}

// Does not look at the simulation variable; decode_heif_rgb does that before calling here.
HeifResult<RgbaImage> decode_heif_wic(const Source& source) {
  auto opened = open_primary(source);
  if (!opened.ok()) return opened.error();
  heif_image_handle* h = opened.value().handle.get();
  // The handle's size serves only for the checks before decoding; the output is sized from the
  // decoded image. For example 8000 × 6000 needs 192,000,000 bytes and passes, while 40000 × 30000
  // needs 4,800,000,000 and is refused.
  const int w = heif_image_handle_get_width(h);
  const int hh = heif_image_handle_get_height(h);
  if (w <= 0 || hh <= 0) return HeifError::Other("dimensions nulles");
  // The RGBA copy is limited to what a 32-bit size can address; refuse before decoding.
  if (std::uint64_t(w) > 1073741823u || std::uint64_t(w) * 4 * std::uint64_t(hh) > 0xFFFFFFFFu)
    return HeifError::Other("image trop grande");

  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  // Asks libheif to bring deeper samples down to 8 bits, which the copy below relies on with its 4
  // bytes per pixel.
  options->convert_hdr_to_8bit = 1;
  heif_image* raw = nullptr;
  const heif_error err =
      heif_decode_image(h, &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get());
  // Takes ownership before the error test, so the image is released on each path; a null pointer
  // is simply not freed.
  std::unique_ptr<heif_image, ImageFree> img(raw);
  if (err.code != heif_error_Ok) {
    // A codec can still prove missing at this point, after open_primary found a decoder; it gets
    // the same error kind.
    if (is_codec_missing(err)) return HeifError::CodecMissing();
    return failure(err);
  }
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  const int ow = heif_image_get_width(img.get(), heif_channel_interleaved);
  const int oh = heif_image_get_height(img.get(), heif_channel_interleaved);
  if (!plane || ow <= 0 || oh <= 0) return HeifError::Other("dimensions nulles");
  if (heif_image_get_bits_per_pixel_range(img.get(), heif_channel_interleaved) != 8)
    return HeifError::Other("conversion RGBA: profondeur non prise en charge");

  RgbaImage out;
  out.width = std::uint32_t(ow);
  out.height = std::uint32_t(oh);
  // `row` is the packed width and `stride` the library's distance between rows, which may include
  // padding. With 100 pixels and a stride of 416, each row copies 400 bytes and skips 16, so one
  // copy of the whole plane would shift the rows.
  const std::size_t row = std::size_t(ow) * 4;
  out.rgba.resize(row * std::size_t(oh));
  for (int y = 0; y < oh; ++y)
    std::memcpy(out.rgba.data() + std::size_t(y) * row, plane + std::size_t(y) * stride, row);
  return out;
}

bool heif_codec_missing_simulated() { return detail::env_set_as_text(kSimulateMissing); }

HeifResult<RgbImage> decode_heif_rgb(const Source& source) {
  // Tested before the source is opened, so the simulated failure appears even for an unreadable
  // file.
  if (heif_codec_missing_simulated()) return HeifError::CodecMissing();
  auto rgba = decode_heif_wic(source);
  if (!rgba.ok()) return rgba.error();
  RgbImage out;
  out.width = rgba.value().width;
  out.height = rgba.value().height;
  // Widened to size_t before multiplying, so the pixel count is not computed in 32 bits.
  const std::size_t n = std::size_t(out.width) * out.height;
  out.rgb.resize(n * 3);
  const std::uint8_t* s = rgba.value().rgba.data();
  std::uint8_t* d = out.rgb.data();
  // Drops every fourth byte, the alpha, without blending: (10, 20, 30, 128) becomes (10, 20, 30).
  for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
  return out;
}

HeifResult<std::pair<std::uint32_t, std::uint32_t>> heif_dimensions(const Source& source) {
  if (heif_codec_missing_simulated()) return HeifError::CodecMissing();
  auto opened = open_primary(source);
  if (!opened.ok()) return opened.error();
  // libheif reports the size with the file's rotation and crop applied, as the pixels decode.
  const int w = heif_image_handle_get_width(opened.value().handle.get());
  const int h = heif_image_handle_get_height(opened.value().handle.get());
  // A negative size becomes 0 instead of wrapping to a huge unsigned number; a zero size is
  // returned as a success here, whereas decode_heif_wic refuses it.
  return std::pair<std::uint32_t, std::uint32_t>(std::uint32_t(w < 0 ? 0 : w),
                                                 std::uint32_t(h < 0 ? 0 : h));
}

// An embedded ICC profile wins over the EXIF mark. Any failure gives nothing, so the caller cannot
// tell an unreadable file or missing codec from a picture without a description.
std::optional<SourceProfile> read_heif_color_profile(const Source& source) {
  auto opened = open_primary(source);
  if (!opened.ok()) return std::nullopt;
  heif_image_handle* h = opened.value().handle.get();
  const auto type = heif_image_handle_get_color_profile_type(h);
  // Only these two types carry ICC bytes. Other types, an empty profile or a failed read fall
  // through to the EXIF test below.
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const std::size_t n = heif_image_handle_get_raw_color_profile_size(h);
    if (n > 0) {
      std::vector<std::uint8_t> bytes(n);
      if (heif_image_handle_get_raw_color_profile(h, bytes.data()).code == heif_error_Ok)
        return SourceProfile::Icc(std::move(bytes));
    }
  }
  if (auto exif = detail::heif_exif_block(source); exif && exif_declares_adobe_rgb(*exif))
    return SourceProfile::AdobeRgbExif();
  return std::nullopt;
}

namespace detail {

// Stands apart from open_primary so that metadata can be read without a decoder for the pixels.
// Its failures are not reported to CutShortWatch.
std::optional<std::vector<std::uint8_t>> heif_exif_block(const Source& source) {
  ensure_heif_init();
  std::unique_ptr<heif_context, CtxFree> ctx(heif_context_alloc());
  if (!ctx || read_context(ctx.get(), source).code != heif_error_Ok) return std::nullopt;
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok)
    return std::nullopt;
  std::unique_ptr<heif_image_handle, HandleFree> h(raw);
  heif_item_id id = 0;
  // There is room for one ID, so only the first Exif block is considered; a result below 1 means
  // none was found.
  if (heif_image_handle_get_list_of_metadata_block_IDs(h.get(), "Exif", &id, 1) < 1)
    return std::nullopt;
  const std::size_t n = heif_image_handle_get_metadata_size(h.get(), id);
  // The four offset bytes must exist before they are read below.
  if (n < 4) return std::nullopt;
  std::vector<std::uint8_t> data(n);
  if (heif_image_handle_get_metadata(h.get(), id, data.data()).code != heif_error_Ok)
    return std::nullopt;
  // The item starts with the offset of the TIFF header after these four bytes.
  const std::uint64_t skip = 4 + (std::uint64_t(data[0]) << 24 | std::uint64_t(data[1]) << 16 |
                                  std::uint64_t(data[2]) << 8 | data[3]);
  // The sum is held in 64 bits, so an offset near the 32-bit limit cannot wrap to a small value.
  // An offset of 6 gives skip 10: the four prefix bytes and six more are removed. A skip equal to
  // the size is refused too, so a returned block holds at least one byte.
  if (skip >= data.size()) return std::nullopt;
  data.erase(data.begin(), data.begin() + std::ptrdiff_t(skip));
  return data;
}

}  // namespace detail

}  // namespace zv::imaging
