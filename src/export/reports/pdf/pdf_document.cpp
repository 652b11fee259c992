#include "pdf_document.h"

#include <fmt/format.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <fcntl.h>
#include <libdeflate.h>
#include <qpdf/Pipeline.hh>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "zelvio/core/files.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/host/paths.h"
#include "zelvio/imaging/decode.h"

namespace zv::reports {
namespace {

constexpr float kPointsPerMm = 72.0f / 25.4f;

struct Page {
  std::string layer_name;
  std::string content;
  std::vector<std::pair<std::string, QPDFObjectHandle>> images;
};

std::string num(float mm) { return fmt::format("{:.4f}", mm * kPointsPerMm); }

// Backslash, parentheses escaped; other bytes as they are (WinAnsi).
std::string pdf_string(std::string_view bytes) {
  std::string out = "(";
  for (char c : bytes) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  out += ')';
  return out;
}

// WinAnsi's characters outside Latin-1, at 0x80..0x9F.
int winansi_high(std::uint32_t cp) {
  static const std::pair<std::uint32_t, int> table[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
      {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
      {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
      {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
      {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
      {0x017E, 0x9E}, {0x0178, 0x9F}, {0x25CF, 0x95}};
  for (const auto& [c, b] : table)
    if (c == cp) return b;
  return -1;
}

// A fast level: the photos are large and the report is written while the user waits.
std::vector<std::uint8_t> deflate(const std::vector<std::uint8_t>& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  if (!c) return {};
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c, raw.size()));
  const std::size_t n = libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

// A photo's image stream: its size and where its deflated pixels lie in the scratch file.
struct PreparedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The deflated photos of one document, in an unnamed file of the private temporary folder, so
// that the document holds their places only; gone when the document is.
class Scratch {
 public:
  ~Scratch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<std::uint64_t> append(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t at = 0;
    {
      std::lock_guard lock(mutex_);
      ZV_TRY_VOID(open_locked());
      at = end_;
      end_ += bytes.size();
    }
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
      done += std::size_t(n);
    }
    return at;
  }
  // Streams the range into qpdf's pipeline, a piece at a time.
  void pipe(std::uint64_t at, std::uint64_t length, Pipeline* p) const {
    std::vector<unsigned char> buf(std::size_t(1) << 20);
    while (length > 0) {
      const ssize_t n = ::pread(fd_, buf.data(), std::min<std::uint64_t>(buf.size(), length), off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::strerror(n < 0 ? errno : EIO));
      p->write(buf.data(), std::size_t(n));
      at += std::uint64_t(n);
      length -= std::uint64_t(n);
    }
    p->finish();
  }

 private:
  Status open_locked() {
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
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t end_ = 0;
};

// Decodes, deflates and sets aside one photo. The same messages as when it is placed.
Result<PreparedImage> prepare_image(Scratch& scratch, const std::string& path) {
  auto decoded = imaging::decode_general_rgb(std::filesystem::path(path));
  if (!decoded) return fail("Erreur chargement image: " + decoded.error());
  imaging::RgbImage img = std::move(decoded).value();
  if (img.width == 0 || img.height == 0) return fail("Erreur chargement image: image vide");
  auto packed = deflate(img.rgb);
  img.rgb = {};
  if (packed.empty()) return fail("Erreur chargement image: compression impossible");
  auto at = scratch.append(packed);
  if (!at) return fail("Erreur chargement image: " + at.error());
  return PreparedImage{img.width, img.height, *at, packed.size()};
}

// The photos of a document decoded and deflated ahead, on a few threads, in the order given;
// the decoded pixels of all of them together stay within a budget.
class Preparer {
 public:
  explicit Preparer(std::shared_ptr<Scratch> scratch) : scratch_(std::move(scratch)) {}
  ~Preparer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void add(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    for (const auto& p : paths) {
      if (results_.count(p)) continue;
      results_.emplace(p, promises_.emplace_back(p, std::promise<Result<PreparedImage>>{})
                              .second.get_future()
                              .share());
    }
    const std::size_t want = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    while (threads_.size() < want) threads_.emplace_back([this] { run(); });
    changed_.notify_all();
  }

  // The photo's prepared stream, waited for; none when it was never asked for.
  std::optional<Result<PreparedImage>> take(const std::string& path) {
    std::shared_future<Result<PreparedImage>> f;
    {
      std::lock_guard lock(mutex_);
      auto it = results_.find(path);
      if (it == results_.end()) return std::nullopt;
      f = it->second;
    }
    return f.get();
  }

 private:
  static constexpr std::uint64_t kBudget = 320ull << 20;

  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || next_ < promises_.size(); });
      if (stop_) return;
      auto& [path, promise] = promises_[next_++];
      lock.unlock();
      const std::uint64_t cost = pixel_cost(path);
      lock.lock();
      // One photo at a time may pass the budget, so that a huge one still goes through.
      changed_.wait(lock, [&] { return stop_ || busy_ == 0 || busy_ + cost <= kBudget; });
      if (stop_) {
        promise.set_value(fail("Erreur chargement image: interrompu"));
        return;
      }
      busy_ += cost;
      lock.unlock();
      Result<PreparedImage> r = fail("");
      try {
        r = prepare_image(*scratch_, path);
      } catch (const std::exception& e) {
        r = fail(std::string("Erreur chargement image: ") + e.what());
      }
      promise.set_value(std::move(r));
      lock.lock();
      busy_ -= cost;
      changed_.notify_all();
    }
  }

  // The decoded pixels and their deflated copy; a guess when the header cannot be read.
  static std::uint64_t pixel_cost(const std::string& path) {
    auto d = imaging::read_image_dimensions(std::filesystem::path(path));
    if (!d) return 64ull << 20;
    return std::uint64_t(d->first) * d->second * 3 * 2;
  }

  std::shared_ptr<Scratch> scratch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::promise<Result<PreparedImage>>>> promises_;
  std::map<std::string, std::shared_future<Result<PreparedImage>>> results_;
  std::size_t next_ = 0;
  std::uint64_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string winansi_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4;
    } else {
      out += '?';
      ++i;
      continue;
    }
    bool valid = i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x20 && cp < 0x7F) {
      out += char(cp);
    } else if (cp >= 0xA0 && cp <= 0xFF) {
      out += char(cp);
    } else if (int h = winansi_high(cp); h >= 0) {
      out += char(h);
    } else {
      out += '?';
    }
  }
  return out;
}

struct PdfDocument::Impl {
  QPDF pdf;
  std::string title;
  std::vector<Page> pages;
  bool fonts = false;
  int images = 0;
  std::shared_ptr<Scratch> scratch = std::make_shared<Scratch>();
  std::unique_ptr<Preparer> preparer;
};

PdfDocument::PdfDocument() : impl_(std::make_unique<Impl>()) { impl_->pdf.emptyPDF(); }
PdfDocument::~PdfDocument() = default;
std::size_t PdfDocument::page_count() const { return impl_->pages.size(); }

std::pair<std::unique_ptr<PdfDocument>, PdfLayer> pdf_new_document(const std::string& title,
                                                                   const std::string& first_layer) {
  auto doc = std::make_unique<PdfDocument>();
  doc->impl().title = title;
  doc->impl().pages.push_back(Page{first_layer, {}, {}});
  PdfLayer layer{doc.get(), 0, 0};
  return {std::move(doc), layer};
}

Result<PdfFonts> pdf_load_fonts(PdfDocument& doc) {
  // The standard fonts are referenced by name: nothing to read, nothing that can fail here.
  doc.impl().fonts = true;
  return PdfFonts{};
}

void pdf_text(const PdfLayer& layer, std::string_view text, float size_pt, float x_mm, float y_mm,
              PdfFont font) {
  Page& p = layer.doc->impl().pages.at(layer.page);
  p.content += fmt::format("BT /{} {:.2f} Tf {} {} Td {} Tj ET\n",
                           font == PdfFont::Bold ? "F2" : "F1", size_pt, num(x_mm), num(y_mm),
                           pdf_string(winansi_encode(text)));
}

void pdf_prepare_images(PdfDocument& doc, const std::vector<std::string>& paths) {
  auto& d = doc.impl();
  if (!d.preparer) d.preparer = std::make_unique<Preparer>(d.scratch);
  d.preparer->add(paths);
}

Status pdf_add_image(const PdfLayer& layer, const std::string& path, float x_mm, float y_mm,
                     float width_mm) {
  PdfDocument::Impl& d = layer.doc->impl();
  std::optional<Result<PreparedImage>> prepared;
  if (d.preparer) prepared = d.preparer->take(path);
  if (!prepared) prepared = prepare_image(*d.scratch, path);
  ZV_TRY(const PreparedImage img, std::move(*prepared));
  try {
    QPDFObjectHandle stream = d.pdf.newStream();
    stream.replaceStreamData(
        [scratch = d.scratch, img](Pipeline* p) { scratch->pipe(img.offset, img.length, p); },
        QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
    stream.replaceDict(QPDFObjectHandle::parse(
        fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace "
                    "/DeviceRGB /BitsPerComponent 8 /Interpolate true /Filter /FlateDecode "
                    "/Length {} >>",
                    img.width, img.height, img.length)));
    const std::string name = "Im" + std::to_string(++d.images);
    Page& p = d.pages.at(layer.page);
    p.images.emplace_back(name, stream);
    const float h_mm = width_mm * float(img.height) / float(img.width);
    p.content += fmt::format("q {} 0 0 {} {} {} cm /{} Do Q\n", num(width_mm), num(h_mm),
                             num(x_mm), num(y_mm), name);
  } catch (const std::exception& e) {
    return fail(std::string("Erreur chargement image: ") + e.what());
  }
  return {};
}

PdfLayer pdf_add_page(PdfDocument& doc, const std::string& layer_name) {
  doc.impl().pages.push_back(Page{layer_name, {}, {}});
  return PdfLayer{&doc, doc.impl().pages.size() - 1, 0};
}

PdfLayer pdf_insert_page(PdfDocument& doc, std::size_t at, const std::string& layer_name) {
  auto& pages = doc.impl().pages;
  at = std::min(at, pages.size());
  pages.insert(pages.begin() + std::ptrdiff_t(at), Page{layer_name, {}, {}});
  return PdfLayer{&doc, at, 0};
}

namespace {

// Builds the page objects and writes the whole file at `out`.
Status serialise(PdfDocument::Impl& d, const std::string& out) {
  try {
    QPDF& pdf = d.pdf;
    QPDFObjectHandle regular = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    QPDFObjectHandle bold = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding "
        ">>"));
    QPDFObjectHandle ocgs = QPDFObjectHandle::newArray();
    QPDFPageDocumentHelper pages(pdf);
    for (std::size_t i = 0; i < d.pages.size(); ++i) {
      Page& p = d.pages[i];
      QPDFObjectHandle ocg = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
      ocg.replaceKey("/Type", QPDFObjectHandle::newName("/OCG"));
      ocg.replaceKey("/Name", QPDFObjectHandle::newUnicodeString(p.layer_name));
      ocgs.appendItem(ocg);

      QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
      if (d.fonts) {
        fonts.replaceKey("/F1", regular);
        fonts.replaceKey("/F2", bold);
      }
      QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
      for (auto& [name, stream] : p.images) xobjects.replaceKey("/" + name, stream);
      QPDFObjectHandle properties = QPDFObjectHandle::newDictionary();
      properties.replaceKey("/oc1", ocg);
      QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
      resources.replaceKey("/Font", fonts);
      resources.replaceKey("/XObject", xobjects);
      resources.replaceKey("/Properties", properties);

      const std::string content = "/OC /oc1 BDC\n" + p.content + "EMC\n";
      QPDFObjectHandle contents = pdf.newStream(content);
      QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
          "<< /Type /Page /MediaBox [0 0 595.2756 841.8898] >>"));
      page.replaceKey("/Resources", resources);
      page.replaceKey("/Contents", contents);
      pages.addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFObjectHandle d_config = QPDFObjectHandle::newDictionary();
    d_config.replaceKey("/Order", ocgs);
    d_config.replaceKey("/ON", ocgs);
    QPDFObjectHandle oc = QPDFObjectHandle::newDictionary();
    oc.replaceKey("/OCGs", ocgs);
    oc.replaceKey("/D", d_config);
    pdf.getRoot().replaceKey("/OCProperties", oc);
    QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(d.title));
    pdf.getTrailer().replaceKey("/Info", info);

    QPDFWriter w(pdf, out.c_str());
    w.setDeterministicID(true);
    w.setCompressStreams(true);
    w.setMinimumPDFVersion("1.5");
    w.write();
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("Erreur sauvegarde PDF: ") + e.what());
  }
}

}  // namespace

Status pdf_save(PdfDocument& doc, const std::string& path) {
  const std::filesystem::path target(path);
  std::error_code ec;
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (!std::filesystem::is_directory(folder, ec))
    return fail("Erreur création fichier: " +
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  // Written beside the target and renamed over it: a failure leaves the old file or none.
  const auto describe = [](int err) {
    return "Erreur création fichier: " + std::string(std::strerror(err));
  };
  ZV_TRY(StagedFile staged,
         StagedFile::create(target, {.temp = hidden_temp_beside(target), .describe = +describe}));
  ZV_TRY_VOID(serialise(doc.impl(), staged.temp_path().string()));
  test_seams::slow_file_step();
  return staged.commit();
}

}  // namespace zv::reports
