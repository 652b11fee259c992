/*
 * Builds the HTML preview for a fragment and its style sheet and offers it as a command, next to
 * an export command that only refuses. The state holds one key and one document, so a repeated
 * request with unchanged input skips the build.
 */
#include "pdf_engine.h"

#include "zelvio/core/hashing/hashing.h"

namespace zv::reports {
namespace {

using cmd::Ctx;

Result<json> cmd_pdf_preview_generate(Ctx& c) {
  auto state = c.state<PdfEngineState>("state");
  auto html = c.req<std::string>("html");
  auto css = c.req<std::string>("css");
  return json(pdf_preview_generate(*state, html, css));
}

// The arguments are read and dropped; nothing is rendered or written.
Result<json> cmd_pdf_export_final(Ctx& c) {
  (void)c.req<std::string>("html");
  (void)c.req<std::string>("css");
  (void)c.req<std::string>("outputPath");
  (void)c.opt<std::string>("headerTemplate");
  (void)c.opt<std::string>("footerTemplate");
  return fail(kPdfExportFinalRefusal);
}

}  // namespace

std::string build_preview_document(const std::string& html, const std::string& css) {
  std::string out;
  // The fixed markup takes less than 200 bytes, so the appends need no further allocation.
  out.reserve(html.size() + css.size() + 200);
  out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<style>";
  out += css;
  out += "</style>\n</head>\n<body>";
  out += html;
  out += "</body>\n</html>";
  return out;
}

std::string pdf_preview_generate(PdfEngineState& state, const std::string& html,
                                 const std::string& css) {
  const std::string key = hashing::sha256_hex(html + css);
  {
    // This guard is released before the build, so two callers may build at once; the last to
    // finish is remembered.
    auto g = state.inner.lock();
    if (g->cached_key && *g->cached_key == key) return g->cached_document;
  }
  std::string doc = build_preview_document(html, css);
  // Key and document change under one lock, so a reader never sees them mismatched.
  auto g = state.inner.lock();
  g->cached_key = key;
  g->cached_document = doc;
  return doc;
}

void register_pdf_engine_commands(cmd::Registry& r) {
  r.add("pdf_preview_generate", cmd::Mode::Async, cmd_pdf_preview_generate);
  r.add("pdf_export_final", cmd::Mode::Async, cmd_pdf_export_final);
}

}  // namespace zv::reports
