/*
 * Decodes the first image of a GIF onto a black canvas the size of the logical screen, or reads
 * that screen size from the first ten bytes without giflib. The decode walks the file's records in
 * order, remembering the transparent index from a graphics control extension until an image turns
 * up. It reads all the colour indices first and paints them through the colour map afterwards. The
 * open handle is closed by its smart pointer whichever way the walk ends.
 */
#include <gif_lib.h>

#include <cstdio>
#include <cstring>

#include "decode_formats.h"
#include "decode_util.h"

namespace zv::imaging::detail {

namespace {

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "GIF decoding failed";
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// Reads the first frame onto a canvas of the logical screen, transparent pixels black; the
// later frames are never read.
Result<RgbImage> first_frame(GifFileType* gif) {
  const int sw = gif->SWidth, sh = gif->SHeight;
  ZV_TRY_VOID(check_decode_size(std::uint64_t(sw), std::uint64_t(sh), 4));
  // No index equals -1, so nothing is treated as transparent unless an extension ahead of the
  // image names an index.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("GIF without image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return fail(gif_error(gif->Error));
      // ext[0] is the block's length and the data starts at ext + 1; a control block holds four
      // bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The sub-blocks must be read until ext becomes null, or the next record type would be read
      // from the middle of this extension.
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail(gif_error(gif->Error));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gif_error(gif->Error));
    const GifImageDesc& d = gif->Image;
    // The frame has its own size, which may exceed the screen's, and idx is allocated from it, so
    // it needs a check of its own.
    ZV_TRY_VOID(check_decode_size(std::uint64_t(d.Width), std::uint64_t(d.Height), 1));
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return fail("GIF without colour map");
    std::vector<GifPixelType> line(std::size_t(d.Width));
    std::vector<GifPixelType> idx(std::size_t(d.Width) * std::size_t(d.Height));
    if (d.Interlace) {
      // Interlaced rows are stored in four passes, each written straight to its final place. For a
      // height of 10 they arrive as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < d.Height; y += step[pass])
          if (DGifGetLine(gif, idx.data() + std::size_t(y) * d.Width, d.Width) == GIF_ERROR)
            return fail(gif_error(gif->Error));
    } else {
      for (int y = 0; y < d.Height; ++y)
        if (DGifGetLine(gif, idx.data() + std::size_t(y) * d.Width, d.Width) == GIF_ERROR)
          return fail(gif_error(gif->Error));
    }
    RgbImage out;
    out.width = std::uint32_t(sw);
    out.height = std::uint32_t(sh);
    out.rgb.assign(std::size_t(sw) * std::size_t(sh) * 3, 0);
    for (int y = 0; y < d.Height; ++y) {
      const int cy = d.Top + y;
      if (cy < 0 || cy >= sh) continue;
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x;
        const int i = idx[std::size_t(y) * d.Width + x];
        // Parts of the frame outside the screen are clipped, and an index beyond the colour map
        // leaves the canvas black.
        if (cx < 0 || cx >= sw || i == transparent || i >= map->ColorCount) continue;
        std::uint8_t* p = &out.rgb[(std::size_t(cy) * sw + cx) * 3];
        p[0] = map->Colors[i].Red;
        p[1] = map->Colors[i].Green;
        p[2] = map->Colors[i].Blue;
      }
    }
    return out;
  }
}

}  // namespace

Result<RgbImage> decode_gif(const std::filesystem::path& path) {
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpenFileName(path.c_str(), &err));
  if (!gif) return fail(gif_error(err));
  return first_frame(gif.get());
}

Result<Size> gif_dimensions(const std::filesystem::path& path) {
  ZV_TRY(auto head, read_file_prefix(path, 10));
  if (head.size() < 10 || std::memcmp(head.data(), "GIF8", 4) != 0) return fail("Not a GIF file");
  // Width and height are little-endian 16-bit values: bytes 0x40 0x01 give 320.
  return Size{std::uint32_t(head[6] | head[7] << 8), std::uint32_t(head[8] | head[9] << 8)};
}

}  // namespace zv::imaging::detail
