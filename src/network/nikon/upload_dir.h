// The one place where the camera's upload folder is emptied of leftover files before pictures
// arrive; the operation itself belongs to the FTP server's folder.
#pragma once

#include <filesystem>

#include "zelvio/core/result.h"

namespace zv::nikon {

// PENDING prepare_upload_dir: until the FTP server's prepare_upload_dir is on main, leftover
// files stay in the folder (nikon_upload_dir has already created it).
inline Status prepare_camera_upload_dir(const std::filesystem::path&) { return {}; }

}  // namespace zv::nikon
