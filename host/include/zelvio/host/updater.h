// Signed updates: a JSON manifest on the maker's update service names the newest version and,
// per platform, a package URL with the Ed25519 signature of the package bytes. Nothing is
// ever executed here: on Linux, installing means keeping the verified package file in the
// application's cache folder (app_cache_dir()/updates) and answering its path.
//
// Every call blocks on the network (bounded by connect and stall timeouts); any thread may
// call. Failures are French messages.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/builder.h"

namespace zv::host {

// The platform key of this build in the manifest's "platforms" map.
inline constexpr const char* kUpdatePlatform = "linux-x86_64";

// One platform's package: its URL and the base64 of the raw 64-byte Ed25519 signature over
// the package bytes.
struct UpdatePackage {
  std::string url;
  std::string signature;
  static Result<UpdatePackage> from_json(const json& j);
};

// The document at /updates/latest.json.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, UpdatePackage> platforms;
  static Result<UpdateManifest> from_json(const json& j);
};

// An update offered to this build. The page sees {version, notes, date, url}; the signature
// stays native.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
  ordered_json to_json() const;
};

// Compares two semantic versions (major.minor.patch, optional "-pre-release", "+build"
// ignored) as -1, 0 or 1; an invalid text fails with "version invalide `x`".
Result<int> compare_versions(std::string_view a, std::string_view b);

// Fetches the manifest at `endpoint`; nothing when its version is not newer than
// `current_version`, or when it ships no package for this platform.
Result<std::optional<Update>> check(const std::string& endpoint, std::string_view current_version);

// Downloads the package into memory, verifies its signature with `pubkey` (base64 of the raw
// 32-byte Ed25519 public key) and only then writes it into `dest_dir` (created if needed),
// through a temporary name and a rename. Answers the file's path. A package whose signature
// does not verify is never written, so no file of it remains.
Result<std::filesystem::path> download_and_verify(const Update& update, std::string_view pubkey,
                                                  const std::filesystem::path& dest_dir);

// The build's endpoint and public key; the environment variables ZELVIO_UPDATE_ENDPOINT and
// ZELVIO_UPDATE_PUBKEY, when set and not empty, take their place (tests).
std::string update_endpoint();
std::string update_pubkey();

// The plugin "updater": "check" answers null or the offered update; "download" answers the
// kept file's path (null when nothing is offered).
Plugin updater_plugin();

}  // namespace zv::host
