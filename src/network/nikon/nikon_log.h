/*
 * Holds the log target shared by the camera code's messages.
 */
#pragma once

#include "zelvio/core/log.h"

namespace zv::nikon {
inline constexpr const char* kNikonTarget = "zelvio_lib::network::nikon";
}
