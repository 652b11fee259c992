// The VDDS bridge program, started by practice management software, Romexis and the
// application.
#include "src/bridge_main.h"

int main(int argc, char** argv) { zv::vdds::vdds_bridge_main(argc, argv); }
