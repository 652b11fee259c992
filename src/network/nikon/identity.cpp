/*
 * Provides the 16-byte GUID and host name under which this workstation presents itself to cameras.
 * load_client_identity takes them from the local file, else builds them from a GUID found in the
 * registry, else from a random one, and saves the last two so that later calls find the same
 * identity. One mutex covers the whole lookup and the write, so two first calls in the process
 * cannot create two identities.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "store.h"
#include "zelvio/core/files.h"
#include "zelvio/core/utf8.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/registry.h"

namespace zv::nikon {

namespace {

std::mutex g_identity_mutex;

Result<std::string> host_name() {
  // Zero-filled, with one byte withheld from gethostname, so the text is terminated even if the
  // name was cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return fail(std::strerror(errno));
  return std::string(buf);
}

}  // namespace

const char* origin_log_form(ClientIdOrigin o) {
  switch (o) {
    case ClientIdOrigin::ExistingLocalFile:
      return "ExistingLocalFile";
    case ClientIdOrigin::InheritedRegistry:
      return "InheritedFromWtu(WindowsRegistryFotoNation)";
    case ClientIdOrigin::InheritedMacOs:
      return "InheritedFromWtu(MacOSPreferencesFotoNation)";
    case ClientIdOrigin::FreshlyGenerated:
      return "FreshlyGenerated";
  }
  return "";
}
const char* origin_json_form(ClientIdOrigin o) {
  switch (o) {
    case ClientIdOrigin::ExistingLocalFile:
      return "existingLocal";
    case ClientIdOrigin::InheritedRegistry:
      return "inheritedWtuRegistry";
    case ClientIdOrigin::InheritedMacOs:
      return "inheritedWtuMacOs";
    case ClientIdOrigin::FreshlyGenerated:
      return "freshlyGenerated";
  }
  return "";
}

Result<fs::path> client_id_path() {
  auto d = host::app_data_dir();
  if (!d) return fail("app_data_dir: " + d.error());
  return *d / "nikon" / "client-id.bin";
}

fs::path tmp_path_for(const fs::path& p) {
  return p.parent_path() / (p.filename().string() + ".tmp");
}

Result<ClientIdentity> new_client_identity() {
  ClientIdentity id;
  random_bytes(id.guid.data(), id.guid.size());
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  id.guid[6] = static_cast<std::uint8_t>((id.guid[6] & 0x0F) | 0x40);
  id.guid[8] = static_cast<std::uint8_t>((id.guid[8] & 0x3F) | 0x80);
  ZV_TRY(id.hostname, host_name());
  if (!is_valid_utf8(id.hostname)) return fail("hostname is not UTF-8");
  id.origin = ClientIdOrigin::FreshlyGenerated;
  return id;
}

Status write_client_identity(const ClientIdentity& id, const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The camera trusts this workstation by the GUID: the folder and file are the user's alone.
  ::chmod(path.parent_path().c_str(), 0700);
  // The format is the raw GUID followed by the host name, without length or terminator: a
  // 12-character name gives 28 bytes. The reader takes all that follows byte 16 as the name.
  std::string bytes(id.guid.begin(), id.guid.end());
  bytes += id.hostname;
  return write_file_atomically(path, bytes, 0600);
}

Result<ClientIdentity> load_client_identity(const fs::path& path) {
  std::lock_guard lock(g_identity_mutex);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (!ec) {
    ZV_TRY(std::string bytes, read_regular_file(path, 1 << 20));
    // A damaged file is an error and not a reason to draw a new GUID, which paired cameras would
    // not recognise.
    if (bytes.size() < 16) return fail("client identity file is shorter than the 16-byte GUID");
    ClientIdentity id;
    std::copy(bytes.begin(), bytes.begin() + 16, id.guid.begin());
    id.hostname = bytes.substr(16);
    if (!is_valid_utf8(id.hostname)) return fail("hostname segment is not UTF-8");
    id.origin = ClientIdOrigin::ExistingLocalFile;
    return id;
  }
  auto inherited = host::registry_read_value(
      host::Hive::LocalMachine, "Software\\FotoNation\\PtpITcp\\Parameters", "DeviceGUID", 64);
  ClientIdentity id;
  // Only the first 16 bytes count. A missing or shorter value leads to a random GUID, and the host
  // name is this machine's in both cases.
  if (inherited && inherited->size() >= 16) {
    std::copy(inherited->begin(), inherited->begin() + 16, id.guid.begin());
    ZV_TRY(id.hostname, host_name());
    if (!is_valid_utf8(id.hostname)) return fail("hostname not UTF-8");
    id.origin = ClientIdOrigin::InheritedRegistry;
  } else {
    ZV_TRY(id, new_client_identity());
  }
  // An identity that cannot be saved is not returned, as the next call could give a different one.
  ZV_TRY_VOID(write_client_identity(id, path));
  return id;
}

}  // namespace zv::nikon
