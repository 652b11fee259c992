/*
 * Writes the practice programs declared in the registry to a file as a JSON array.
 * run_targets_command loads the registry, collect_targets turns the listed names into Target
 * records, and targets_json makes the text that is stored under the first argument. A missing
 * argument, an unreadable registry or a failed write is logged and gives exit code 1.
 */
#include <cerrno>
#include <cstdio>

#include "json_read.h"
#include "log.h"
#include "platform.h"
#include "registry.h"
#include "text.h"
#include "transfer.h"

namespace zv::vdds {

namespace {

// A missing key and a value that parse_u32 rejects, such as "12px", both end as no value and so as
// null in the JSON.
std::optional<uint32_t> read_u32(const std::optional<std::string>& v) {
  return v ? parse_u32(*v) : std::nullopt;
}

std::string json_number(const std::optional<uint32_t>& n) {
  return n ? std::to_string(*n) : "null";
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

Target describe_practice_program(const IniFile& reg, std::string_view name) {
  Target t;
  t.section = std::string(name);
  t.token = map_pvs_to_system_token(name);
  auto module = unquoted_value(reg, name, "MMOINFIMPORT");
  // The section name stands in when NAME has no value, so the record has a name to show.
  t.name = unquoted_value(reg, name, "NAME").value_or(t.section);
  t.stages = unquoted_value(reg, name, "STAGES").value_or("");
  t.hasImport = module.has_value();
  // The optional is tested before it is read. hasImport true with modulePresent false therefore
  // means a module that is declared but whose file was not found.
  t.modulePresent = module && is_file(*module);
  t.directImage = unquoted_value(reg, name, "DIRECTIMAGEIMPORT") == "1";
  t.wantThumbnails = unquoted_value(reg, name, "WANTTHUMBNAILS") == "1";
  t.thumbX = read_u32(unquoted_value(reg, name, "THUMBNAILSX"));
  t.thumbY = read_u32(unquoted_value(reg, name, "THUMBNAILSY"));
  return t;
}

std::vector<Target> collect_targets(const IniFile& reg, const std::vector<std::string>& names) {
  std::vector<Target> out;
  for (const auto& n : names) {
    // Names without a section are dropped; the others keep the order of the list.
    if (reg.has_section(n)) out.push_back(describe_practice_program(reg, n));
  }
  return out;
}

std::string targets_json(const std::vector<Target>& targets) {
  // The general path would give "[", a line break and "]" for an empty list.
  if (targets.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    out += i ? ",\n  {\n" : "\n  {\n";
    // The value goes in as it stands, so strings must pass through str first to be quoted, while
    // numbers, booleans and null go in bare. The last member leaves out the comma, which JSON does
    // not allow before a closing brace.
    auto member = [&](const char* key, const std::string& raw, bool last = false) {
      out += "    \"";
      out += key;
      out += "\": " + raw + (last ? "\n" : ",\n");
    };
    auto str = [](std::string_view s) { return json_quoted(s); };
    member("section", str(t.section));
    member("token", str(t.token));
    member("name", str(t.name));
    member("stages", str(t.stages));
    member("hasImport", json_bool(t.hasImport));
    member("modulePresent", json_bool(t.modulePresent));
    member("directImage", json_bool(t.directImage));
    member("wantThumbnails", json_bool(t.wantThumbnails));
    member("thumbX", json_number(t.thumbX));
    member("thumbY", json_number(t.thumbY), true);
    out += "  }";
  }
  out += "\n]";
  return out;
}

int run_targets_command(const std::vector<std::string>& args) {
  if (args.empty()) {
    write_vdds_log_line("error", "targets : fichier de sortie attendu");
    return 1;
  }
  auto reg = load_vdds_registry();
  if (!reg) {
    write_vdds_log_line("error", "targets : " + reg.error());
    return 1;
  }
  const auto text = targets_json(collect_targets(*reg, list_practice_programs(*reg)));
  if (Status s = write_file_via_tmp(args[0], text); !s) {
    write_vdds_log_line("error", "targets : " + s.error());
    return 1;
  }
  return 0;
}

}  // namespace zv::vdds
