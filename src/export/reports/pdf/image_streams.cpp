#include "image_streams.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "zelvio/core/machine.h"
#include "zelvio/host/paths.h"
#include "zelvio/imaging/decode.h"

namespace zv::reports {
namespace {

// ISA-L's level 2: photos shrink little more at the slower levels, and the user waits.
constexpr int kLevel = 2;
constexpr std::size_t kLevelBuffer = ISAL_DEF_LVL2_DEFAULT;
// The deflated bytes go to the scratch file in pieces of this size.
constexpr std::size_t kPiece = std::size_t(1) << 20;
// What one photo holds besides its decoded pixels: its pieces and the deflater's state.
constexpr std::uint64_t kWorkingBytes = 2 * kPiece + kLevelBuffer + sizeof(isal_zstream);
// The bands a photo's decoder may run ahead of its deflater, and the rows of a band as the
// decoder hands them.
constexpr std::size_t kBands = 4;
constexpr std::uint64_t kBandRows = 16;
// The decoded pixels and waiting bands of all photos under way together; one at a time may pass
// it. A 24 MP JPEG counts about 4.4 MB, so it seldom holds back a report's photos.
constexpr std::uint64_t kBudget = 192ull << 20;

// One image stream deflated into the scratch file as its rows come.
class Deflater {
 public:
  explicit Deflater(Scratch& scratch)
      : scratch_(scratch),
        z_(std::make_unique<isal_zstream>()),
        level_(kLevelBuffer),
        out_(kPiece) {
    isal_deflate_init(z_.get());
    z_->level = kLevel;
    z_->level_buf = level_.data();
    z_->level_buf_size = std::uint32_t(level_.size());
    z_->gzip_flag = IGZIP_ZLIB;
  }

  Status add(const std::uint8_t* bytes, std::size_t n) { return run(bytes, n, false); }

  Result<ImageStream> finish(std::uint32_t width, std::uint32_t height) {
    ZV_TRY_VOID(run(nullptr, 0, true));
    ZV_TRY_VOID(flush());
    ImageStream s;
    s.width = width;
    s.height = height;
    s.pieces = std::move(pieces_);
    s.length = length_;
    s.adler32 = tail_;
    return s;
  }

 private:
  Status run(const std::uint8_t* bytes, std::size_t n, bool last) {
    z_->next_in = const_cast<std::uint8_t*>(bytes);
    z_->avail_in = std::uint32_t(n);
    z_->end_of_stream = last ? 1 : 0;
    z_->flush = NO_FLUSH;
    for (;;) {
      z_->next_out = out_.data() + used_;
      z_->avail_out = std::uint32_t(out_.size() - used_);
      if (isal_deflate(z_.get()) != COMP_OK) return fail("compression impossible");
      used_ = out_.size() - z_->avail_out;
      if (used_ == out_.size()) {
        ZV_TRY_VOID(flush());
        continue;
      }
      if (last ? z_->internal_state.state == ZSTATE_END : z_->avail_in == 0) return {};
    }
  }

  Status flush() {
    if (used_ == 0) return {};
    ZV_TRY(const std::uint64_t at, scratch_.append(out_.data(), used_));
    if (!pieces_.empty() && pieces_.back().offset + pieces_.back().length == at)
      pieces_.back().length += used_;
    else
      pieces_.push_back({at, used_});
    length_ += used_;
    // The stream ends with the samples' Adler-32, big-endian.
    for (std::size_t i = used_ < 4 ? 0 : used_ - 4; i < used_; ++i) tail_ = tail_ << 8 | out_[i];
    used_ = 0;
    return {};
  }

  Scratch& scratch_;
  std::unique_ptr<isal_zstream> z_;
  std::vector<std::uint8_t> level_;
  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
  std::vector<Extent> pieces_;
  std::uint64_t length_ = 0;
  std::uint32_t tail_ = 0;
};

std::uint64_t footprint(const std::string& path) {
  // The decoder's own pixels, and the bands waiting for the deflater.
  const std::filesystem::path file(path);
  const auto pixels = imaging::decode_rows_footprint(file);
  const auto size = imaging::read_image_dimensions(file);
  const std::uint64_t bands = size ? kBands * kBandRows * size->first * 3 : 0;
  return (pixels ? *pixels : 64ull << 20) + bands + kWorkingBytes;
}

// Closing a report's scratch file frees its pages and blocks, which took 20 to 220 ms for one of
// 388 MB on a loaded machine: a thread of its own does it, so the answer does not wait for it.
class Closer {
 public:
  void close(int fd) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          ::close(fd);  // no thread to be had: closed here, as before
          return;
        }
      }
      fds_.push_back(fd);
    }
    changed_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !fds_.empty(); });
      const int fd = fds_.front();
      fds_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> fds_;
  std::thread thread_;
};

// Never destroyed, as its thread never ends: a document may still be dropped while the process
// exits.
Closer& closer() {
  static Closer* c = new Closer;
  return *c;
}

}  // namespace

Scratch::~Scratch() {
  if (fd_ >= 0) closer().close(fd_);
}

Status Scratch::open_locked() {
  if (fd_ >= 0) return {};
  ZV_TRY(auto dir, host::private_temp_dir());
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return {};
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (dir / "pdf-XXXXXX").string();
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return fail(std::strerror(errno));
  ::unlink(name.c_str());
  return {};
}

Result<std::uint64_t> Scratch::append(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t at = 0;
  {
    std::lock_guard lock(mutex_);
    ZV_TRY_VOID(open_locked());
    at = end_;
    end_ += n;
  }
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd_, bytes + done, n - done, off_t(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(std::strerror(w < 0 ? errno : EIO));
    done += std::size_t(w);
  }
  return at;
}

namespace {

// Rows handed from the thread that decodes a photo to the one that deflates it, so that a photo
// takes the longer of the two steps rather than their sum; the decoder runs at most kBands bands
// ahead. The deflater gets the same bands in the same order as it would inline, so the stream's
// bytes are the same.
class BandPipe {
 public:
  // False when the deflater has stopped (it failed): the decoder should stop too.
  bool push(const std::uint8_t* bytes, std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || count_ < kBands; });
    if (stopped_) return false;
    // A free slot, which the deflater does not touch until it is counted.
    auto& slot = slots_[(first_ + count_) % kBands];
    lock.unlock();
    slot.assign(bytes, bytes + n);
    lock.lock();
    ++count_;
    changed_.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Deflates each band as it comes, until the decoder closes the pipe or a band fails.
  Status drain(Deflater& deflater) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closed_ || count_ > 0; });
      if (count_ == 0) return {};
      std::vector<std::uint8_t>& band = slots_[first_];
      lock.unlock();
      Status s = deflater.add(band.data(), band.size());
      lock.lock();
      if (!s) {
        stopped_ = true;
        changed_.notify_all();
        return s;
      }
      first_ = (first_ + 1) % kBands;
      --count_;
      changed_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> slots_[kBands];
  std::size_t first_ = 0, count_ = 0;
  bool closed_ = false, stopped_ = false;
};

}  // namespace

Result<ImageStream> prepare_image_stream(Scratch& scratch, const std::string& path) {
  Deflater deflater(scratch);
  BandPipe pipe;
  Status written;
  std::thread deflating;
  try {
    deflating = std::thread([&] { written = pipe.drain(deflater); });
  } catch (const std::system_error&) {
    // No thread to be had: the bands are deflated as they are decoded.
  }
  std::uint32_t width = 0, height = 0;
  bool empty = false;
  const Status decoded = imaging::decode_general_rgb_rows(
      std::filesystem::path(path), {[&](std::uint32_t w, std::uint32_t h) {
                                      width = w, height = h;
                                      empty = w == 0 || h == 0;
                                      return !empty;
                                    },
                                    [&](const std::uint8_t* rgb, std::uint32_t rows) {
                                      const std::size_t n = std::size_t(width) * 3 * rows;
                                      if (deflating.joinable()) return pipe.push(rgb, n);
                                      written = deflater.add(rgb, n);
                                      return written.ok();
                                    }});
  pipe.close();
  if (deflating.joinable()) deflating.join();
  if (!written) return fail("Erreur chargement image: " + written.error());
  if (empty) return fail("Erreur chargement image: image vide");
  if (!decoded) return fail("Erreur chargement image: " + decoded.error());
  auto stream = deflater.finish(width, height);
  if (!stream) return fail("Erreur chargement image: " + stream.error());
  return stream;
}

Preparer::~Preparer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void Preparer::add(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& p : paths) {
    if (results_.count(p)) continue;
    results_.emplace(
        p,
        promises_.emplace_back(p, std::promise<Result<ImageStream>>{}).second.get_future().share());
  }
  // One photo a processor this process may use: each has a decoding and a deflating thread, the
  // decoder the lighter. Memory stays within kBudget whatever the processors.
  const std::size_t cores = processors_available();
  const std::size_t want = std::min(cores, promises_.size() - next_ + threads_.size());
  while (threads_.size() < want) threads_.emplace_back([this] { run(); });
  changed_.notify_all();
}

std::optional<Result<ImageStream>> Preparer::take(const std::string& path) {
  std::shared_future<Result<ImageStream>> f;
  {
    std::lock_guard lock(mutex_);
    auto it = results_.find(path);
    if (it == results_.end()) return std::nullopt;
    f = it->second;
  }
  return f.get();
}

void Preparer::run() {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || next_ < promises_.size(); });
    if (stop_) return;
    auto& [path, promise] = promises_[next_++];
    lock.unlock();
    const std::uint64_t cost = footprint(path);
    lock.lock();
    changed_.wait(lock, [&] { return stop_ || busy_ == 0 || busy_ + cost <= kBudget; });
    if (stop_) {
      promise.set_value(fail("Erreur chargement image: interrompu"));
      return;
    }
    busy_ += cost;
    lock.unlock();
    Result<ImageStream> r = fail("");
    try {
      r = prepare_image_stream(*scratch_, path);
    } catch (const std::exception& e) {
      r = fail(std::string("Erreur chargement image: ") + e.what());
    }
    promise.set_value(std::move(r));
    lock.lock();
    busy_ -= cost;
    changed_.notify_all();
  }
}

}  // namespace zv::reports
