// The two helpers of the camera FTP server that other subsystems use: the upload folder's
// cleaning, and the workstation's local IPv4 address that the user types into a camera.
// Both block; any thread may call them (asynchronous callers run them on the blocking pool).
#pragma once

#include <filesystem>
#include <string>

#include "zelvio/core/result.h"

namespace zv::ftp_server {

inline constexpr const char* kFtpTarget = "zelvio_lib::network::ftp_server";

// Creates `folder` (with its parents) when it is missing; otherwise deletes the regular files
// directly inside it, leaving subfolders alone. A file that cannot be deleted is logged and
// skipped. Fails with "Impossible de créer le dossier upload: …", "Impossible de lire le
// dossier upload: …" or, when the listing breaks off, the system's text alone.
Status prepare_upload_dir(const std::filesystem::path& folder);

// The local IPv4 address of the route to the outside (dotted decimal). A UDP socket is
// connected to the route-probe target, which only selects the route: nothing is sent. The
// target is 8.8.8.8:80, or ZELVIO_FTP_ROUTE_PROBE ("address:port"). Fails with "Impossible de
// créer le socket UDP: …", "Impossible de déterminer la route réseau: …" or "Impossible de
// récupérer l'adresse locale: …".
Result<std::string> get_local_ip_body();

}  // namespace zv::ftp_server
