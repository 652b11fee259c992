#include "image_streams.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>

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
// A photo's samples are deflated in pieces of at least this size and a whole number of bands,
// each on its own on any thread, so that one photo's deflate, which would take a core about
// 0.3 s for 24 MP, is shared by several. Small enough that a report's nine photos still fit the
// budget together: with pieces of 4 MB only three or four were under way at a time, and the
// report took longer than with one deflater a photo.
constexpr std::size_t kPieceBytes = std::size_t(1) << 20;
constexpr std::uint64_t kBandRows = 16;
// The decoded pixels and pieces of all photos under way together; one at a time may pass it.
// A 24 MP JPEG counts about 4.4 MB and its pieces about 2.3 MB each, 16 MB in all.
constexpr std::uint64_t kBudget = 192ull << 20;

// What one piece's deflated bytes may take: ISA-L stores what does not shrink, 5 bytes a block
// of at most 64 KB, and a sync flush or the end adds a few; the zlib header and trailer too.
std::size_t out_bound(std::size_t n) { return n + n / 1024 + 1024; }

// The samples of a whole number of bands, about kPieceBytes, for photos of this width.
std::size_t piece_bytes(std::uint32_t width) {
  const std::size_t band = std::size_t(kBandRows) * width * 3;
  return band == 0 ? kPieceBytes : std::max<std::size_t>(1, (kPieceBytes + band - 1) / band) * band;
}

// The deflaters of one photo: up to this many, from the processors this process may use, as
// several photos run side by side.
std::size_t deflaters() { return std::clamp<std::size_t>(processors_available() / 2, 1, 4); }
// The pieces of one photo that exist at once, filled, deflated or waiting their turn: each
// deflater's and the one the decoder fills.
std::size_t pieces_kept() { return deflaters() + 1; }

struct Piece {
  std::vector<std::uint8_t> in, out;
  std::size_t index = 0;
  std::uint32_t adler = 1;
  bool last = false;
};

// One deflater's state: ISA-L's stream and its level's buffer.
struct Engine {
  isal_zstream z{};
  std::vector<std::uint8_t> level = std::vector<std::uint8_t>(kLevelBuffer);
};

// A piece as raw deflate: the first with the zlib header before it, every piece but the last
// closed by a sync flush on a byte boundary so that the next one can follow it, the last ending
// the stream with room left for the trailer.
Status deflate_piece(Piece& p, Engine& e) {
  isal_zstream& z = e.z;
  isal_deflate_init(&z);
  z.level = kLevel;
  z.level_buf = e.level.data();
  z.level_buf_size = std::uint32_t(e.level.size());
  z.gzip_flag = IGZIP_DEFLATE;
  z.end_of_stream = p.last ? 1 : 0;
  z.flush = p.last ? NO_FLUSH : SYNC_FLUSH;
  z.next_in = p.in.data();
  z.avail_in = std::uint32_t(p.in.size());
  p.out.resize(out_bound(p.in.size()));
  std::size_t used = 0;
  if (p.index == 0) {
    // Deflate with a 32 KB window; the check bits make the pair a multiple of 31.
    p.out[0] = 0x78;
    p.out[1] = 0x01;
    used = 2;
  }
  for (;;) {
    z.next_out = p.out.data() + used;
    z.avail_out = std::uint32_t(p.out.size() - 4 - used);
    if (isal_deflate(&z) != COMP_OK) return fail("compression impossible");
    used = p.out.size() - 4 - z.avail_out;
    if (p.last ? z.internal_state.state == ZSTATE_END : z.avail_in == 0 && z.avail_out > 0) break;
    if (z.avail_out == 0) p.out.resize(p.out.size() + p.out.size() / 2);
  }
  p.out.resize(used);
  p.adler = isal_adler32(1, p.in.data(), p.in.size());
  return {};
}

// The same on a deflater made when first needed; whatever is thrown, memory wanting most
// likely, fails the piece rather than ends the process.
Status deflate_caught(Piece& p, std::unique_ptr<Engine>& e) {
  try {
    if (!e) e = std::make_unique<Engine>();
    return deflate_piece(p, *e);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

// One photo's samples deflated as they come into one zlib stream in the scratch file: the
// decoder fills pieces, a few deflaters deflate them side by side, and whichever finishes the
// piece next in order appends it and those done after it, so the stream's pieces follow each
// other. At most pieces_kept() pieces exist, so a photo holds at most pieces_kept() times
// (piece_bytes + out_bound(piece_bytes)) besides its decoder and deflaters, and the decoder
// waits when it would need more.
class PhotoDeflater {
 public:
  PhotoDeflater(Scratch& scratch, std::size_t piece)
      : scratch_(scratch), piece_(piece), workers_(deflaters()), kept_(pieces_kept()) {}

  ~PhotoDeflater() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The decoder's rows. False once a piece failed: the decoder should stop.
  bool add(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
      if (!filling_ && !(filling_ = take_free())) return false;
      const std::size_t room = piece_ - filling_->in.size();
      const std::size_t k = std::min(room, n);
      filling_->in.insert(filling_->in.end(), bytes, bytes + k);
      bytes += k, n -= k;
      if (filling_->in.size() == piece_ && !submit(false)) return false;
    }
    return true;
  }

  // The first failure of a piece, if any.
  Status status() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  Result<ImageStream> finish(std::uint32_t width, std::uint32_t height) {
    // The last piece ends the stream, empty when the samples filled the one before exactly.
    if (!filling_) filling_ = take_free();
    if (filling_) submit(true);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !failed_.ok() || written_ == submitted_; });
    ZV_TRY_VOID(failed_);
    ImageStream s;
    s.width = width;
    s.height = height;
    s.pieces = std::move(extents_);
    s.length = length_;
    s.adler32 = adler_;
    return s;
  }

 private:
  // A piece to fill, once one is free; none when a piece failed.
  std::unique_ptr<Piece> take_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !failed_.ok() || !free_.empty() || made_ < kept_; });
    if (!failed_.ok()) return nullptr;
    if (free_.empty()) {
      ++made_;
      auto p = std::make_unique<Piece>();
      p->in.reserve(piece_);
      return p;
    }
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }

  bool submit(bool last) {
    std::unique_ptr<Piece> p = std::move(filling_);
    p->last = last;
    std::unique_lock lock(mutex_);
    if (!failed_.ok()) return false;
    p->index = submitted_++;
    if (idle_ == 0 && threads_.size() < workers_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Fewer deflaters; with none at all, the decoder deflates its pieces itself.
      }
    }
    if (threads_.empty()) {
      lock.unlock();
      const Status deflated = deflate_caught(*p, inline_);
      done(std::move(p), deflated);
      return status().ok();
    }
    queue_.push_back(std::move(p));
    changed_.notify_all();
    return true;
  }

  void work() {
    std::unique_ptr<Engine> engine;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (stop_) return;
      std::unique_ptr<Piece> p = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const Status s = deflate_caught(*p, engine);
      done(std::move(p), s);
      lock.lock();
    }
  }

  // A piece deflated: it waits its turn, and the first to find the next piece waiting appends
  // it and every one in order after it, the others going on deflating.
  void done(std::unique_ptr<Piece> p, const Status& deflated) {
    std::unique_lock lock(mutex_);
    if (!deflated) fail_locked(deflated);
    ready_.emplace(p->index, std::move(p));
    if (writing_) return;
    writing_ = true;
    for (auto it = ready_.find(written_); failed_.ok() && it != ready_.end();
         it = ready_.find(written_)) {
      std::unique_ptr<Piece> next = std::move(it->second);
      ready_.erase(it);
      lock.unlock();
      const Status s = append(*next);
      lock.lock();
      if (!s) fail_locked(s);
      next->in.clear();
      free_.push_back(std::move(next));
      ++written_;
      changed_.notify_all();
    }
    writing_ = false;
  }

  // Under the lock of the one writer, which alone touches the stream's extents.
  Status append(Piece& p) {
    adler_ = std::uint32_t(adler32_combine(adler_, p.adler, z_off_t(p.in.size())));
    // The stream ends with the samples' Adler-32, big-endian.
    if (p.last)
      for (int shift = 24; shift >= 0; shift -= 8) p.out.push_back(std::uint8_t(adler_ >> shift));
    ZV_TRY(const std::uint64_t at, scratch_.append(p.out.data(), p.out.size()));
    if (!extents_.empty() && extents_.back().offset + extents_.back().length == at)
      extents_.back().length += p.out.size();
    else
      extents_.push_back({at, p.out.size()});
    length_ += p.out.size();
    return {};
  }

  void fail_locked(const Status& s) {
    if (failed_.ok()) failed_ = s;
    changed_.notify_all();
  }

  Scratch& scratch_;
  const std::size_t piece_, workers_, kept_;
  std::unique_ptr<Piece> filling_;  // the decoder's alone
  std::unique_ptr<Engine> inline_;  // the decoder's, when no deflater could be started
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Piece>> free_;
  std::deque<std::unique_ptr<Piece>> queue_;
  std::map<std::size_t, std::unique_ptr<Piece>> ready_;
  std::size_t made_ = 0, submitted_ = 0, written_ = 0, idle_ = 0;
  bool writing_ = false, stop_ = false;
  Status failed_;
  std::vector<std::thread> threads_;
  // The stream so far, the writer's alone.
  std::vector<Extent> extents_;
  std::uint64_t length_ = 0;
  std::uint32_t adler_ = 1;
};

std::uint64_t footprint(const std::string& path) {
  // The decoder's own pixels, the photo's pieces and its deflaters' state.
  const std::filesystem::path file(path);
  const auto pixels = imaging::decode_rows_footprint(file);
  const auto size = imaging::read_image_dimensions(file);
  std::uint64_t pieces = pieces_kept() * (kPieceBytes + out_bound(kPieceBytes));
  if (size) {
    const std::uint64_t samples = std::uint64_t(size->first) * size->second * 3;
    const std::uint64_t piece = std::min<std::uint64_t>(piece_bytes(size->first), samples);
    const std::uint64_t count = std::min<std::uint64_t>(pieces_kept(), samples / piece + 1);
    pieces = count * (piece + out_bound(piece));
  }
  return (pixels ? *pixels : 64ull << 20) + pieces + deflaters() * sizeof(Engine) +
         deflaters() * kLevelBuffer;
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

void close_in_background(int fd) { closer().close(fd); }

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

Result<ImageStream> prepare_image_stream(Scratch& scratch, const std::string& path) {
  const auto size = imaging::read_image_dimensions(std::filesystem::path(path));
  PhotoDeflater deflater(scratch, piece_bytes(size ? size->first : 0));
  std::uint32_t width = 0, height = 0;
  bool empty = false;
  const Status decoded = imaging::decode_general_rgb_rows(
      std::filesystem::path(path), {[&](std::uint32_t w, std::uint32_t h) {
                                      width = w, height = h;
                                      empty = w == 0 || h == 0;
                                      return !empty;
                                    },
                                    [&](const std::uint8_t* rgb, std::uint32_t rows) {
                                      return deflater.add(rgb, std::size_t(width) * 3 * rows);
                                    }});
  // A piece that failed stopped the decoder: its cause is the photo's.
  const Status written = deflater.status();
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
  // One photo a processor this process may use: each has a decoding thread and a few
  // deflating ones. Memory stays within kBudget whatever the processors.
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
