/*
 * Exposes the PDF reports and presentations as commands. Each handler that takes input reads its
 * arguments by name from the context, hands them to one generator and turns the outcome into JSON,
 * with a failure passed on as the command's error. No state is kept between calls.
 */
#include "pdf_reports.h"
#include "zelvio/cmd/command.h"
#include "zelvio/export/reports/reports.h"

namespace zv::reports {
namespace {

using cmd::Ctx;

Result<json> cmd_pdf_export_comparison(Ctx& c) {
  auto config = c.req<PdfExportParams>("config");
  auto before = c.req<std::string>("beforePath");
  auto after = c.req<std::string>("afterPath");
  auto before_date = c.req<std::string>("beforeDate");
  auto after_date = c.req<std::string>("afterDate");
  auto label = c.req<std::string>("label");
  // The five texts share one type, so a swapped pair would still compile; their order must follow
  // the generator's parameters.
  return cmd::answer(
      generate_comparison_pdf(config, before, after, before_date, after_date, label));
}

Result<json> cmd_pdf_export_grid(Ctx& c) {
  auto config = c.req<PdfExportParams>("config");
  auto photos = c.req<std::vector<PdfGridPhoto>>("photos");
  auto layout = c.req<std::string>("layout");
  return cmd::answer(generate_grid_pdf(config, photos, layout));
}

Result<json> cmd_pdf_export_evolution(Ctx& c) {
  auto config = c.req<PdfExportParams>("config");
  auto sessions = c.req<std::vector<PdfSessionSummary>>("sessions");
  auto photos = c.req<std::vector<PdfGridPhoto>>("photos");
  return cmd::answer(generate_evolution_pdf(config, sessions, photos));
}

// Returns ordered_json so that the fields keep the order to_json gives them; plain json would sort
// them by key.
Result<ordered_json> cmd_presentation_generate(Ctx& c) {
  auto input = c.req<GeneratePresentationInput>("input");
  auto r = render_presentation(input);
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

// Runs the same render as cmd_presentation_generate, at the same cost, and answers with the output
// path alone.
Result<json> cmd_presentation_preview(Ctx& c) {
  auto input = c.req<GeneratePresentationInput>("input");
  auto r = render_presentation(input);
  if (!r) return std::move(r).take_error();
  return json(r->output_path);
}

Result<ordered_json> cmd_presentation_template_list(Ctx&) { return presentation_templates(); }

}  // namespace

// Handlers returning json and ordered_json are registered alike.
void register_pdf_commands(cmd::Registry& r) {
  r.add("pdf_export_comparison", cmd::Mode::Sync, cmd_pdf_export_comparison);
  r.add("pdf_export_grid", cmd::Mode::Sync, cmd_pdf_export_grid);
  r.add("pdf_export_evolution", cmd::Mode::Sync, cmd_pdf_export_evolution);
  r.add("presentation_generate", cmd::Mode::Sync, cmd_presentation_generate);
  r.add("presentation_preview", cmd::Mode::Sync, cmd_presentation_preview);
  r.add("presentation_template_list", cmd::Mode::Sync, cmd_presentation_template_list);
}

}  // namespace zv::reports
