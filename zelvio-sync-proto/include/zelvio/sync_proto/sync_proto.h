// Sync records, pickup codes and row re-keying, shared by the receiver sync and case sending.
#pragma once

namespace zv::sync_proto {}  // namespace zv::sync_proto
