// Every wait of the camera link in one record, so that component tests can shorten them.
#pragma once

#include <array>
#include <chrono>

namespace zv::nikon {

using ms = std::chrono::milliseconds;

struct Timings {
  ms connect{10'000};  // each TCP connect
  ms answer{10'000};   // each handshake read and set-up transaction
  ms device_info_pause{250};
  ms stop_grace{2'000};
  ms close_session_after_error{500};
  ms post_pairing_window{60'000};
  std::array<ms, 4> post_pairing_pauses{ms{3'000}, ms{6'000}, ms{10'000}, ms{15'000}};
  std::array<ms, 3> reconnect_waits{ms{0}, ms{3'000}, ms{5'000}};
  ms recovery_idle{6'000};
  ms reconnect_search{5'000};
  ms scan_default{2'000};
  // A longer window asked is cut to this: a scan holds one of the caller's waiting threads.
  ms scan_longest{60'000};
};

const Timings& timings();
void set_timings(const Timings& t);  // tests, before any link is opened

}  // namespace zv::nikon
