// Canon cameras the user keeps, reached over the Canon Camera Control API: the CCAPIProfile
// record, its validation, its store (".profiles.dat", a key-value store of the per-user data
// folder, one entry per profile keyed by its id) and the eight synchronous profile commands.
// The native side never talks to the camera here; the page does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::cmd {
class Registry;
}

namespace zv::ccapi_discovery {

struct CCAPIProfile {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string ip;
  std::uint16_t port = 0;
  std::string api_version;
  std::optional<std::string> device_model;
  std::optional<std::string> device_serial;
  std::optional<std::string> last_used_at;
  std::string created_at;
  std::string updated_at;

  // snake_case keys in field order, absent optionals as null.
  ordered_json to_json() const;
  // Fails when a required key is missing or of the wrong type.
  static Result<CCAPIProfile> from_json(const json& j);
};

// Each gives the message of the first rule broken.
Status validate_profile_name(const std::string& name);
Status validate_ipv4_text(const std::string& ip);
Status validate_ccapi_api_version(const std::string& version);

void register_profile_commands(cmd::Registry& r);

}  // namespace zv::ccapi_discovery
