// The storage back-end given to the FTP engine: the file-system back-end plus what the
// application needs around it. Each upload is counted while it arrives and its progress sent to
// the page; each finished picture, under its final name, goes to the hand-off channel. What did
// not arrive whole never takes a final name.
#pragma once

#include <filesystem>
#include <memory>

#include "handoff.h"
#include "storage.h"
#include "transfers.h"
#include "zelvio/host/app.h"
#include "zelvio/ingest/session_note.h"

namespace zv::ftp_server {

// True for the temporary names cameras and clients upload under: tmp, part, partial, crdownload.
bool is_provisional_name(const std::filesystem::path& path);

// Each picture placed whole is noted in the folder as sent for `sent_for`.
std::unique_ptr<Storage> make_tracked_fs(std::filesystem::path root,
                                         std::shared_ptr<FtpTransfers> transfers,
                                         std::shared_ptr<IngestSender> ingest_tx, host::App app,
                                         ingest::SessionNote sent_for);

}  // namespace zv::ftp_server
