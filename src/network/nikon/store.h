// The per-user files of the camera link (client identity, pairing profiles) and the picture
// buffer inside the catalogue (index.json, cameras.json and the buffered pictures).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::nikon {

namespace fs = std::filesystem;

// ---- client identity ----

enum class ClientIdOrigin {
  ExistingLocalFile,
  InheritedRegistry,
  InheritedMacOs,
  FreshlyGenerated
};
const char* origin_log_form(ClientIdOrigin o);
const char* origin_json_form(ClientIdOrigin o);

struct ClientIdentity {
  std::string hostname;
  Guid guid{};
  ClientIdOrigin origin = ClientIdOrigin::FreshlyGenerated;
};

// <app data>/nikon/client-id.bin, or "app_data_dir: {}".
Result<fs::path> client_id_path();
// Reads the file, else takes the GUID over from the registry, else makes one; writes the file
// (0600, folder 0700) when it was missing. One process-wide lock serialises the first creation.
Result<ClientIdentity> load_client_identity(const fs::path& path);
Status write_client_identity(const ClientIdentity& id, const fs::path& path);
Result<ClientIdentity> new_client_identity();
fs::path tmp_path_for(const fs::path& p);

// ---- profiles ----

struct NikonProfile {
  std::string id, camera_name, camera_guid_hex, last_addr, bonjour_fullname;
  SysTime created_at{}, last_used_at{};
  ordered_json to_json() const;
  static Result<NikonProfile> from_json(const json& j);
};

Result<fs::path> nikon_profiles_path();
Result<std::vector<NikonProfile>> load_nikon_profiles(const fs::path& path);
Status write_nikon_profiles(const fs::path& path, const std::vector<NikonProfile>& profiles);
Result<NikonProfile> save_nikon_profile(const fs::path& path, const std::string& camera_name,
                                        const Guid& camera_guid, const std::string& last_addr,
                                        const std::string& bonjour_fullname);
Status touch_nikon_profile(const fs::path& path, const std::string& id);
Result<bool> delete_nikon_profile(const fs::path& path, const std::string& id);

// ---- picture buffer ----

struct BufferEntry {
  std::string id, filename, folder, capture_date;
  std::uint64_t size = 0;
  std::string camera, downloaded_at;
  std::vector<std::string> imported_sessions;
  ordered_json to_json() const;
  static Result<BufferEntry> from_json(const json& j);
};

struct BufferProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;
  std::string current_filename;
  int current_pct = 0;
  ordered_json to_json() const;
};

Result<std::vector<BufferEntry>> list_buffer_entries(const fs::path& dir);
Status add_buffer_entry(const fs::path& dir, BufferEntry e);
Result<std::optional<BufferEntry>> mark_buffer_entry_imported(const fs::path& dir,
                                                              const std::string& id,
                                                              const std::string& session_id);
Result<std::size_t> delete_buffer_entries(const fs::path& dir, const std::vector<std::string>& ids);
std::optional<std::uint32_t> last_camera_handle(const fs::path& dir, const std::string& camera);
Status record_camera_handle(const fs::path& dir, const std::string& camera, std::uint32_t handle);

BufferEntry new_buffer_entry(std::string filename, std::string folder, std::string capture_date,
                             std::uint64_t size, std::string camera);
std::string buffer_extension(const std::string& filename);
fs::path buffer_file_path(const BufferEntry& e, const fs::path& dir);
fs::path buffer_thumb_path(const BufferEntry& e, const fs::path& dir);
// The entry's files may be touched: a UUID id and a short plain extension, so that an edited
// index.json cannot point outside the buffer folder.
bool entry_names_are_safe(const BufferEntry& e);
bool is_bufferable_photo(const std::string& name);
std::string safe_file_name(const std::string& name);
// The segment before the last '/', empty when there is none.
std::string camera_folder_name(const std::string& path);

}  // namespace zv::nikon
