// The hand-off of finished uploads to the import: an unbounded channel of file paths with one
// worker that takes them in order, checks each is whole, imports those waiting together into
// the session of its start and deletes each once its original is on disk in the catalogue; one
// the import could not take goes to the upload folder's kept folder, is told to the page
// ("ftp:not-imported") and listed with its reason. The worker runs on the blocking pool only
// while there are files; it ends once every sender is gone and the queue is empty.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfers.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/files.h"
#include "zelvio/host/app.h"

namespace zv::ftp_server {

struct HandoffTarget {
  host::App app;
  std::filesystem::path upload;  // whose kept folder receives what the import could not take
  std::string session_id;
  std::string patient_id;
  std::shared_ptr<FtpTransfers> transfers;
  std::shared_ptr<catalog::CatalogState> catalog;
};

class IngestChannel;

// One sending side; the channel closes when the last one goes.
class IngestSender {
 public:
  explicit IngestSender(std::shared_ptr<IngestChannel> ch) : ch_(std::move(ch)) {}
  ~IngestSender();
  IngestSender(const IngestSender&) = delete;
  IngestSender& operator=(const IngestSender&) = delete;
  // False when the worker has ended.
  bool send(std::filesystem::path path) const;

 private:
  std::shared_ptr<IngestChannel> ch_;
};

// Imports `files` into the target's session at once, as the worker does with what it takes:
// for what an earlier run left.
void hand_off(const HandoffTarget& target, const std::vector<std::filesystem::path>& files);

// Starts the worker of one server start (process_ftp_upload) and answers its sending side.
std::shared_ptr<IngestSender> start_ftp_handoff(HandoffTarget target);

// One upload's file as the worker found it. A camera may send a name again while the worker
// still holds the first file under it: only the file that was imported may be deleted.
using UploadStamp = FileStamp;
// Nothing when the path is no regular file (links are not followed).
std::optional<UploadStamp> stamp_upload(const std::filesystem::path& path);

}  // namespace zv::ftp_server
