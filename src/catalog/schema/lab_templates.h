// The laboratory e-mail templates the catalogue seeds, in the form their rows were first given:
// each line break written as the two characters backslash and n. Step 24 seeds them with real
// line breaks; step 60 converts the rows an older step 24 left with the pairs.
#pragma once

#include <string>
#include <string_view>

namespace zv::catalog::migrations {

struct SeededLabTemplate {
  const char* id;
  const char* name;
  const char* subcategory;
  const char* subject;
  const char* escaped_body;
};

inline constexpr SeededLabTemplate kSeededLabTemplates[] = {
    {"tpl_lab_shade", "Prise de teinte", "shade", "Prise de teinte - {{patient_name}}",
     "Bonjour,\\n\\nVeuillez trouver ci-joint les photos pour la prise de teinte du patient "
     "{{patient_name}}.\\n\\n{{notes}}\\n\\nCordialement,\\n{{practitioner_name}}\\n{{cabinet_"
     "name}}"},
    {"tpl_lab_prosthetic", "Commande prothèse", "prosthetic",
     "Commande prothèse - {{patient_name}}",
     "Bonjour,\\n\\nVeuillez trouver ci-joint les photos pour la commande prothétique du patient "
     "{{patient_name}}.\\n\\nType de travail: {{work_type}}\\nMatériau: {{material}}\\n\\n{{"
     "notes}}\\n\\nCordialement,\\n{{practitioner_name}}\\n{{cabinet_name}}"},
    {"tpl_lab_fitting", "Contrôle essayage", "fitting", "Contrôle essayage - {{patient_name}}",
     "Bonjour,\\n\\nVeuillez trouver ci-joint les photos du contrôle d'essayage pour le patient "
     "{{patient_name}}.\\n\\n{{notes}}\\n\\nCordialement,\\n{{practitioner_name}}\\n{{cabinet_"
     "name}}"},
    {"tpl_lab_general", "Demande générale", "general", "Demande - {{patient_name}}",
     "Bonjour,\\n\\nVeuillez trouver ci-joint les photos concernant le patient {{patient_name}}."
     "\\n\\n{{notes}}\\n\\nCordialement,\\n{{practitioner_name}}\\n{{cabinet_name}}"},
};

// Every backslash-n pair as a line feed.
inline std::string with_line_breaks(std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

}  // namespace zv::catalog::migrations
