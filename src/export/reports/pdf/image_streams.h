// The photos of a document as deflated image streams, kept in an unnamed scratch file until the
// document is written: each photo is decoded a band of rows at a time and deflated as the rows
// come, in pieces deflated side by side on threads beside the decoder's, so that a photo is
// never held whole, and several photos are prepared at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::reports {

// A run of bytes in the scratch file.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One photo's image stream: its pixel size and its deflated samples (zlib format), in pieces of
// the scratch file, in order.
struct ImageStream {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Extent> pieces;
  std::uint64_t length = 0;
  std::uint32_t adler32 = 0;  // of the samples, as the stream's trailer holds it
};

// The deflated photos of one document, in an unnamed file of the private temporary folder that
// is gone when the object is. Any thread may append.
// Closes `fd` on a thread that only closes: the last descriptor of a large file frees its pages
// and blocks as it closes.
void close_in_background(int fd);

class Scratch {
 public:
  ~Scratch();
  Result<std::uint64_t> append(const std::uint8_t* bytes, std::size_t n);
  // The descriptor the pieces are read from; -1 while nothing was appended.
  int fd() const { return fd_; }

 private:
  Status open_locked();
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t end_ = 0;
};

// Decodes and deflates one photo into the scratch file. "Erreur chargement image: " + cause.
Result<ImageStream> prepare_image_stream(Scratch& scratch, const std::string& path);

// The photos of a document prepared ahead, on up to one thread a core, in the order given;
// the decoded pixels held by all of them together stay within a budget.
class Preparer {
 public:
  explicit Preparer(std::shared_ptr<Scratch> scratch) : scratch_(std::move(scratch)) {}
  ~Preparer();
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  void add(const std::vector<std::string>& paths);
  // The photo's stream, waited for; none when it was never asked for.
  std::optional<Result<ImageStream>> take(const std::string& path);

 private:
  void run();

  std::shared_ptr<Scratch> scratch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::promise<Result<ImageStream>>>> promises_;
  std::map<std::string, std::shared_future<Result<ImageStream>>> results_;
  std::size_t next_ = 0;
  std::uint64_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zv::reports
