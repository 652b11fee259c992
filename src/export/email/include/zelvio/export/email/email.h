// E-mail: SMTP accounts and sending, laboratory contacts, e-mail templates, MJML bodies and
// photos prepared as attachments. What other folders may use of it.
#pragma once

#include <optional>
#include <string>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::email {

// The 24 commands of e-mail, contacts and templates.
void register_commands(cmd::Registry& r);

// Brings every account's password to this workstation's local store: a password found in a
// catalogue row (an older workstation may still write one) is sealed into the local store and
// the column cleared. No open catalogue: success, nothing done. Fails with "Store error: …",
// "Lock error: …" or "SQL error: …". For the receiver sync, after each run.
Status align_smtp_passwords(catalog::CatalogState& state);

// Now in UTC as "%Y-%m-%d %H:%M:%S", the created_at and updated_at of this subsystem's rows.
std::string now_utc_timestamp();
// A stored time: RFC 3339 ("T", "t" or a space), else "%Y-%m-%d %H:%M:%S" as UTC, else (and for
// none) the current time. Never fails.
SysTime parse_stored_timestamp(const std::optional<std::string>& text);

}  // namespace zv::email
