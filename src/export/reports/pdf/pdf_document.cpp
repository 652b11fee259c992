/*
 * Records drawing calls as PDF operators and turns them into a file at save time. pdf_text and the
 * image calls append to the content string of the page their PdfLayer indexes; a photo also leaves
 * a stream handle there and its deflated samples in a scratch file. pdf_save runs build_objects,
 * which makes the qpdf objects, then write_objects, which lays out the file through FileWriter.
 * They all share PdfDocument::Impl. Load the fonts before saving, and save a document once:
 * build_objects adds its pages to the same QPDF on each run.
 */
#include "pdf_document.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "image_streams.h"
#include "zelvio/core/files.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/utf8.h"

namespace zv::reports {
namespace {

constexpr float kPointsPerMm = 72.0f / 25.4f;

struct Page {
  std::string layer_name;
  std::string content;
  std::vector<std::pair<std::string, QPDFObjectHandle>> images;
};

// Fixed notation matters, because PDF numbers have no exponent form. 15 mm becomes "42.5197".
std::string num(float mm) { return fmt::format("{:.4f}", mm * kPointsPerMm); }

// Backslash, parentheses escaped; other bytes as they are (WinAnsi).
std::string pdf_string(std::string_view bytes) {
  // A bare unbalanced parenthesis would end or extend the string inside the content stream. "a(b"
  // becomes "(a\(b)".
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

}  // namespace

// Each decoded unit yields one byte, a character or '?', so the reserve suffices. "é" arrives as
// C3 A9, decodes to U+00E9 and leaves as the single byte E9. Control characters, line breaks among
// them, fall through to '?', so pdf_string has none to deal with.
std::string winansi_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::continuation_checked);
    i += c.size;
    if (!c.well_formed) {
      out += '?';
      continue;
    }
    const std::uint32_t cp = c.code_point;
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

// What a document keeps between calls. Pages wait here as plain operators and become qpdf objects
// only at save, so pdf_insert_page can put one anywhere until then.
struct PdfDocument::Impl {
  QPDF pdf;
  std::string title;
  std::vector<Page> pages;
  bool fonts = false;
  int images = 0;
  // Shared with the preparer, so that photos prepared ahead and those prepared on placing lie in
  // the one file write_objects copies from.
  std::shared_ptr<Scratch> scratch = std::make_shared<Scratch>();
  std::unique_ptr<Preparer> preparer;
  // The image streams' samples, which the file takes from the scratch file.
  std::map<QPDFObjGen, ImageStream> samples;
};

PdfDocument::PdfDocument() : impl_(std::make_unique<Impl>()) { impl_->pdf.emptyPDF(); }
// Defined here, where Impl is complete; unique_ptr could not delete it from the header.
PdfDocument::~PdfDocument() = default;
std::size_t PdfDocument::page_count() const { return impl_->pages.size(); }

// The layer keeps a bare pointer to the heap object, so it survives the move of the unique_ptr but
// not the document's end.
std::pair<std::unique_ptr<PdfDocument>, PdfLayer> pdf_new_document(const std::string& title,
                                                                   const std::string& first_layer) {
  auto doc = std::make_unique<PdfDocument>();
  doc->impl().title = title;
  doc->impl().pages.push_back(Page{first_layer, {}, {}});
  PdfLayer layer{doc.get(), 0, 0};
  return {std::move(doc), layer};
}

// May come after pdf_text calls, which name /F1 and /F2 either way: the flag is read only in
// build_objects.
Result<PdfFonts> pdf_load_fonts(PdfDocument& doc) {
  // The standard fonts are referenced by name: nothing to read, nothing that can fail here.
  doc.impl().fonts = true;
  return PdfFonts{};
}

// Each block sets its own font and position, so calls do not depend on each other; their order is
// the painting order. Size 8 at (15, 18) in Regular starts "BT /F1 8.00 Tf 42.5197 51.0236 Td". A
// page index out of range throws std::out_of_range.
void pdf_text(const PdfLayer& layer, std::string_view text, float size_pt, float x_mm, float y_mm,
              PdfFont font) {
  Page& p = layer.doc->impl().pages.at(layer.page);
  p.content +=
      fmt::format("BT /{} {:.2f} Tf {} {} Td {} Tj ET\n", font == PdfFont::Bold ? "F2" : "F1",
                  size_pt, num(x_mm), num(y_mm), pdf_string(winansi_encode(text)));
}

void pdf_prepare_images(PdfDocument& doc, const std::vector<std::string>& paths) {
  auto& d = doc.impl();
  if (!d.preparer) d.preparer = std::make_unique<Preparer>(d.scratch);
  d.preparer->add(paths);
}

namespace {

// Places the photo with the size `fit` gives from its pixel size; answers where it went.
template <class Fit>
Result<PdfPlaced> place_image(const PdfLayer& layer, const std::string& path, Fit fit) {
  PdfDocument::Impl& d = layer.doc->impl();
  std::optional<Result<ImageStream>> prepared;
  if (d.preparer) prepared = d.preparer->take(path);
  // Tests the optional, not the Result inside: a photo the preparer failed on reports that failure
  // and is not decoded a second time.
  if (!prepared) prepared = prepare_image_stream(*d.scratch, path);
  ZV_TRY(ImageStream img, std::move(*prepared));
  const PdfPlaced at = fit(float(img.width), float(img.height));
  try {
    // The stream gets a dictionary but no data. write_objects looks it up in `samples` and copies
    // the bytes itself.
    QPDFObjectHandle stream = d.pdf.newStream();
    stream.replaceDict(QPDFObjectHandle::parse(
        fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace "
                    "/DeviceRGB /BitsPerComponent 8 /Interpolate true /Filter /FlateDecode "
                    "/Length {} >>",
                    img.width, img.height, img.length)));
    // The count runs over the whole document, so a name is unique across pages too.
    const std::string name = "Im" + std::to_string(++d.images);
    Page& p = d.pages.at(layer.page);
    p.images.emplace_back(name, stream);
    // An image fills the unit square, so the matrix carries its size and corner; q and Q keep that
    // matrix from moving what is drawn next.
    p.content += fmt::format("q {} 0 0 {} {} {} cm /{} Do Q\n", num(at.width), num(at.height),
                             num(at.x), num(at.y), name);
    d.samples.emplace(stream.getObjGen(), std::move(img));
  } catch (const std::exception& e) {
    return fail(std::string("Erreur chargement image: ") + e.what());
  }
  return at;
}

}  // namespace

Status pdf_add_image(const PdfLayer& layer, const std::string& path, float x_mm, float y_mm,
                     float width_mm) {
  // The height follows the pixel ratio with no upper limit: a 4000 × 3000 photo 85 mm wide is
  // 63.75 mm high.
  ZV_TRY_VOID(place_image(layer, path, [&](float w, float h) {
    return PdfPlaced{x_mm, y_mm, width_mm, width_mm * h / w};
  }));
  return {};
}

Result<PdfPlaced> pdf_add_image_in_box(const PdfLayer& layer, const std::string& path, float x_mm,
                                       float y_mm, float width_mm, float height_mm) {
  return place_image(layer, path, [&](float w, float h) {
    // The tighter side decides, and small photos are enlarged too. In a box of 87.5 × 107 mm, 3000
    // × 4000 pixels give min(0.0292, 0.02675), so 80.25 × 107 mm.
    const float scale = std::min(width_mm / w, height_mm / h);
    const float dw = w * scale, dh = h * scale;
    return PdfPlaced{x_mm, y_mm, dw, dh};
  });
}

PdfLayer pdf_add_page(PdfDocument& doc, const std::string& layer_name) {
  doc.impl().pages.push_back(Page{layer_name, {}, {}});
  return PdfLayer{&doc, doc.impl().pages.size() - 1, 0};
}

// An `at` beyond the end appends. A PdfLayer stores an index, not a page, so one taken earlier for
// a page at or after `at` no longer addresses that page.
PdfLayer pdf_insert_page(PdfDocument& doc, std::size_t at, const std::string& layer_name) {
  auto& pages = doc.impl().pages;
  at = std::min(at, pages.size());
  pages.insert(pages.begin() + std::ptrdiff_t(at), Page{layer_name, {}, {}});
  return PdfLayer{&doc, at, 0};
}

namespace {

// Gives every page its objects: layer, fonts, photos, content stream.
void build_objects(PdfDocument::Impl& d) {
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
    // The layer must be an indirect object: the page's /Properties and the catalog's lists have to
    // name the same group for a viewer to switch the page's content.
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

    // The page's whole content is bracketed as one layer. /oc1 resolves through this page's own
    // /Properties, so every page can reuse the name.
    const std::string content = "/OC /oc1 BDC\n" + p.content + "EMC\n";
    QPDFObjectHandle contents = pdf.newStream(content);
    // A4 in points, which has to agree with kPageWidthMm and kPageHeightMm: 210 × 72 / 25.4 =
    // 595.2756.
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595.2756 841.8898] >>"));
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
}

// The file as it is written: the bytes counted for the cross-reference table and digested for
// the document's identifier, the photos' samples named in the digest by their size and
// checksum rather than read again.
class FileWriter {
 public:
  explicit FileWriter(StagedFile& file) : file_(file) {}

  std::uint64_t offset() const { return offset_; }

  // The offset and digest advance with what is accepted, not with what is written, so offset() is
  // right while bytes still wait in the buffer.
  Status put(std::string_view bytes) {
    buffer_ += bytes;
    offset_ += bytes.size();
    id_.update(bytes);
    return buffer_.size() >= (std::size_t(1) << 16) ? flush() : Status{};
  }

  Status put_samples(const Scratch& scratch, const ImageStream& img) {
    // The samples bypass the buffer, so the stream's dictionary still waiting there has to reach
    // the file first.
    ZV_TRY_VOID(flush());
    for (const Extent& e : img.pieces)
      ZV_TRY_VOID(file_.copy_range(scratch.fd(), e.offset, e.length));
    // `length` has to equal the sum of the pieces, or the cross-reference offsets after this photo
    // would be off.
    offset_ += img.length;
    id_.update(fmt::format("{} {:08x}", img.length, img.adler32));
    return {};
  }

  Status flush() {
    Status s = file_.write(buffer_);
    buffer_.clear();
    return s;
  }

  // Two equal words: the file is new.
  QPDFObjectHandle identifier() const {
    // Covers what was put so far. write_objects asks for it once the table is out, so the trailer,
    // which contains the identifier, is not part of it.
    const auto digest = id_.finalize();
    const std::string word(reinterpret_cast<const char*>(digest.data()), 16);
    QPDFObjectHandle id = QPDFObjectHandle::newArray();
    id.appendItem(QPDFObjectHandle::newString(word));
    id.appendItem(QPDFObjectHandle::newString(word));
    return id;
  }

 private:
  StagedFile& file_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
  hashing::Blake3 id_;
};

// Every object of the document in the order of its number, then the cross-reference table and
// the trailer. The photos' deflated samples go from the scratch file into the file in the
// kernel, without passing through this process.
Status write_objects(PdfDocument::Impl& d, StagedFile& file) {
  FileWriter out(file);
  ZV_TRY_VOID(out.put("%PDF-1.5\n%\xBF\xF7\xA2\xFE\n"));
  std::vector<QPDFObjectHandle> objects = d.pdf.getAllObjects();
  std::sort(objects.begin(), objects.end(),
            [](auto& a, auto& b) { return a.getObjectID() < b.getObjectID(); });
  std::map<int, std::uint64_t> offsets;
  for (QPDFObjectHandle& obj : objects) {
    offsets[obj.getObjectID()] = out.offset();
    ZV_TRY_VOID(out.put(fmt::format("{} {} obj\n", obj.getObjectID(), obj.getGeneration())));
    if (!obj.isStream()) {
      // unparseResolved gives the object's own content; plain unparse would give only its
      // reference.
      ZV_TRY_VOID(out.put(obj.unparseResolved()));
      ZV_TRY_VOID(out.put("\nendobj\n"));
      continue;
    }
    QPDFObjectHandle dict = obj.getDict();
    const auto image = d.samples.find(obj.getObjGen());
    std::shared_ptr<Buffer> data;
    // Photo streams hold no data in qpdf, so it must not be asked for theirs; the other streams'
    // bytes are written as they are.
    if (image == d.samples.end()) data = obj.getRawStreamData();
    const std::uint64_t length = data ? data->getSize() : image->second.length;
    dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(length)));
    ZV_TRY_VOID(out.put(dict.unparse()));
    ZV_TRY_VOID(out.put("\nstream\n"));
    if (data)
      ZV_TRY_VOID(out.put(
          std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())));
    else
      ZV_TRY_VOID(out.put_samples(*d.scratch, image->second));
    ZV_TRY_VOID(out.put("\nendstream\nendobj\n"));
  }
  const std::uint64_t xref = out.offset();
  // Entry 0 heads the free list, so the size is the highest number plus one. Objects 1, 2 and 4
  // give 5, and entry 3 is written as free.
  const int size = offsets.empty() ? 1 : offsets.rbegin()->first + 1;
  // Entries must be exactly 20 bytes, the space before the newline included, because readers seek
  // by object number.
  ZV_TRY_VOID(out.put(fmt::format("xref\n0 {}\n0000000000 65535 f \n", size)));
  for (int id = 1; id < size; ++id) {
    const auto it = offsets.find(id);
    ZV_TRY_VOID(out.put(it == offsets.end() ? std::string("0000000000 00000 f \n")
                                            : fmt::format("{:010} 00000 n \n", it->second)));
  }
  QPDFObjectHandle trailer = d.pdf.getTrailer();
  trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
  trailer.replaceKey("/ID", out.identifier());
  ZV_TRY_VOID(
      out.put("trailer\n" + trailer.unparse() + fmt::format("\nstartxref\n{}\n%%EOF\n", xref)));
  return out.flush();
}

// A failed Result from the file and an exception from qpdf come out with the same prefix.
Status serialise(PdfDocument::Impl& d, StagedFile& file) {
  try {
    build_objects(d);
    if (auto written = write_objects(d, file); !written)
      return fail("Erreur sauvegarde PDF: " + written.error());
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
  // Written beside the target and renamed over it: a failure leaves the old file or none. Not
  // synced: a report is made again at will.
  const auto describe = [](int err) { return std::string(std::strerror(err)); };
  auto staged = StagedFile::create(
      target, {.durable = false, .temp = hidden_temp_beside(target), .describe = +describe});
  if (!staged) return fail("Erreur création fichier: " + staged.error());
  // A failure returns before commit, so the target has not been touched.
  ZV_TRY_VOID(serialise(doc.impl(), *staged));
  test_seams::slow_file_step();
  // A report of that name made before goes with the rename, which would free its blocks and
  // pages then (a third of a second for a large one): held open, it is freed on the closer's
  // thread.
  const int replaced = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  auto done = staged->commit();
  // Done even when the commit failed, or the descriptor would leak.
  if (replaced >= 0) close_in_background(replaced);
  if (!done) return fail("Erreur création fichier: " + done.error());
  return {};
}

}  // namespace zv::reports
