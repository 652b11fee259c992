// The RAW decoder program: decodes one RAW file into a pixel blob, its dimensions or its EXIF.
#include "cli.h"

int main(int argc, char** argv) { return zv::raw_decoder::raw_decoder_main(argc, argv); }
