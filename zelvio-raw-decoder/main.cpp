// The RAW decoder program: decodes one RAW file into a pixel blob, its dimensions or its EXIF.
#include <cstdio>
#include <cstring>

static void usage(std::FILE* out) {
  std::fputs(
      "Usage: zelvio-raw-decoder <decode|dimensions|exif> <input> [output]\n"
      "  decode      write the 8-bit RGB pixel blob of <input> to [output]\n"
      "  dimensions  print the width and height of <input>\n"
      "  exif        print the EXIF data of <input> as JSON\n",
      out);
}

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  usage(stderr);
  std::fputs("zelvio-raw-decoder: decoding is not available in this build\n", stderr);
  return 2;
}
