// The VDDS bridge program, started by practice management software.
#include <cstdio>
#include <cstring>

static void usage(std::FILE* out) {
  std::fputs(
      "Usage: zelvio-vdds [--status] [targets] [push ...] [<VDDS-media INI file>]\n"
      "Opens a patient in Zelvio, lists or exports its media, or sends photographs.\n",
      out);
}

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  usage(stderr);
  std::fputs("zelvio-vdds: the bridge is not available in this build\n", stderr);
  return 2;
}
