#pragma once

#include "mdns_browse.h"
#include "state.h"

namespace zv::nikon {

bool camera_matches_profile(const NikonProfile& p, const ResolvedPtpService& s);
Result<ordered_json> nikon_reconnect(const host::App& app, NikonStateImpl& s,
                                     const std::string& profile_id, const std::string& session_id,
                                     const std::string& patient_id);

}  // namespace zv::nikon
