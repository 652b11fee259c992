// The PIN pairing conversation and the commands shared with the reconnection.
#pragma once

#include "loop.h"

namespace zv::nikon {

struct PairingError {
  enum class Kind { Transport, Rejected, PinPayload };
  Kind kind = Kind::Transport;
  TransportError transport;
  std::string stage;  // "OpenSession", "GetPin", "Confirm", "Abort"
  std::uint64_t value = 0;
  std::string text() const;
};

// The user's message for a failed start.
std::string pairing_error_message(const PairingError& e);
Expected<std::string, PairingError> parse_pairing_pin(ByteView data);

// The upload folder for the camera's pictures, created and emptied of leftover files.
Result<fs::path> prepare_nikon_upload(const host::App& app);

Result<ordered_json> nikon_start_pairing(const host::App& app, NikonStateImpl& s,
                                         const std::string& addr, const std::string& session_id,
                                         const std::string& patient_id,
                                         const std::optional<std::string>& bonjour);
Status nikon_confirm_pairing(const host::App& app, NikonStateImpl& s);
void nikon_abort_pairing(NikonStateImpl& s);

}  // namespace zv::nikon
