// A link handed over by the system (the command line, a second instance) or by the bridge
// program: its standard form, which must be stable, the patient link's check, and the form in
// which any link is logged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zelvio/core/deep_link_redaction.h"
#include "zelvio/practice/external_patients/external_patients.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto url = zv::serialize_url(text)) {
    if (zv::serialize_url(*url) != url) std::abort();
    if (auto p = zv::external_patients::parse_external_patient_link(*url))
      (void)p->to_json().dump();
    (void)zv::redact_deep_link_for_log(*url);
  }
  if (auto p = zv::external_patients::parse_external_patient_link(text)) (void)p->to_json().dump();
  (void)zv::redact_deep_link_for_log(text);
  return 0;
}
