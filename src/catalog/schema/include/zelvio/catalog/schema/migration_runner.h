// The catalogue's schema and its numbered migrations, from the initial schema (version 1) to
// the latest version.
#pragma once

#include <filesystem>
#include <optional>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

inline constexpr int kLatestSchemaVersion = 60;

struct MigrationOptions {
  // The catalogue's root folder: stored media paths are made relative to it.
  std::filesystem::path catalog_root;
  // Tests only: stop once this version is reached, to build catalogues of older versions.
  std::optional<int> stop_at;
};

// Creates the bookkeeping tables when missing, reads the version, lays down the initial schema
// on an empty database and applies every later step above that version, in order. Each step
// runs in one transaction with its version row, so a failure leaves the previous version and
// the next opening runs the step again. Fails with the first database error met.
// Runs on the caller's connection (foreign keys on, as the catalogue opens it).
Status run_migrations(sql::Db& db, const MigrationOptions& options);

// The current version: the largest recorded, 0 for none. A failure to read is an error.
Result<int> schema_version(sql::Db& db);

}  // namespace zv::catalog
