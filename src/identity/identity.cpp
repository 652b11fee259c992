/*
 * Finds three facts about the machine through Linux files and system calls, and returns failures
 * as French messages. The machine identifier comes from the firmware table, wrapped to look like
 * the Windows call's result and then parsed, or from the systemd identifier when that table cannot
 * be read. The first identifier found is published through an atomic pointer, the only state
 * shared between calls. Host name and hardware address are asked of the system afresh each time.
 */
#include "zelvio/identity/identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/json.h"
#include "zelvio/core/log.h"

namespace zv::identity {

namespace {

constexpr const char* kLogTarget = "zelvio_lib::network::hardware_id";
constexpr std::size_t kMaxTableBytes = 16 * 1024 * 1024;

// A variable that is set but empty counts as unset, so the fallback path applies.
std::string path_setting(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return v && *v ? std::string(v) : std::string(fallback);
}

void append_hex(std::string& out, std::uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

// The firmware table as the Windows call hands it over: its 8-byte header, then the
// structures the kernel exports. Only the length field of the header carries anything.
Result<std::string> read_raw_firmware_table() {
  ReadFault fault = ReadFault::None;
  auto table = read_regular_file(
      path_setting("ZELVIO_SMBIOS_TABLE", "/sys/firmware/dmi/tables/DMI"), kMaxTableBytes, &fault);
  if (!table) {
    // A missing file is reported like a Windows call that returns size zero; other faults count as
    // a failed read.
    if (fault == ReadFault::Missing) return fail("GetSystemFirmwareTable: taille nulle");
    return fail("GetSystemFirmwareTable: échec de lecture");
  }
  std::string raw(8, '\0');
  auto len = static_cast<std::uint32_t>(table->size());
  // The length goes into bytes 4 to 7, lowest byte first: a table of 0x1234 bytes is stored as 34
  // 12 00 00.
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  raw += *table;
  return raw;
}

// The systemd identifier: 32 hex digits on one line, given the UUID grouping.
Result<std::string> read_machine_id() {
  auto text = read_regular_file(path_setting("ZELVIO_MACHINE_ID", "/etc/machine-id"), 4096);
  if (!text) return std::move(text).take_error();
  std::string hex = *text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' '))
    hex.pop_back();
  // The length is checked after trailing line ends and spaces are stripped, so the dash positions
  // below hold for whatever passes.
  if (hex.size() != 32) return fail("machine-id invalide");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return fail("machine-id invalide");
    // Dashes go in before digits 8, 12, 16 and 20, which gives groups of 8-4-4-4-12, the same
    // shape as the firmware UUID.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

// Only an unreadable table leads to the machine identifier; a table that was read but has no
// usable system structure ends in the parser's error. When both sources fail, the firmware error
// is the one reported.
Result<std::string> read_hardware_id() {
  ZV_INFO(kLogTarget, "[hardware_id] Lecture UUID BIOS via GetSystemFirmwareTable (SMBIOS)...");
  auto raw = read_raw_firmware_table();
  if (!raw) {
    // The table is root-only on most systems; the machine identifier is as stable.
    auto id = read_machine_id();
    if (!id) return std::move(raw).take_error();
    ZV_INFO(kLogTarget, "[hardware_id] UUID machine-id: {}", *id);
    return id;
  }
  ZV_TRY(auto id, smbios_system_uuid(*raw));
  ZV_INFO(kLogTarget, "[hardware_id] UUID BIOS: {}", id);
  return id;
}

// Set once, never cleared: readers need no lock.
std::atomic<const std::string*> g_hardware_id{nullptr};

}  // namespace

// Walks the structures one after another. Each starts with a type byte and a length byte; the
// length covers the formatted part only, so the strings behind it must be scanned to find the next
// structure.
Result<std::string> smbios_system_uuid(std::string_view raw) {
  if (raw.size() <= 8) return fail("Buffer SMBIOS trop court");
  const auto* t = reinterpret_cast<const std::uint8_t*>(raw.data()) + 8;
  const std::size_t L = raw.size() - 8;
  std::size_t o = 0;
  while (o + 4 <= L) {
    const std::uint8_t type = t[o];
    const std::size_t len = t[o + 1];
    // A length under 4 cannot even cover the structure's own header, and one past the end would
    // read outside the buffer; both stop the walk.
    if (len < 4 || o + len > L) break;
    // The UUID fills offsets 8 to 23, so 25 bytes are enough to hold it. A shorter type 1
    // structure is skipped like any other type.
    if (type == 1 && len >= 25) {
      const std::uint8_t* u = t + o + 8;
      std::string out;
      // The first three fields are stored lowest byte first and are reversed here, the rest is in
      // reading order: 33 22 11 00 55 44 77 66 88 99 becomes 00112233-4455-6677-8899.
      for (int i : {3, 2, 1, 0}) append_hex(out, u[i]);
      out += '-';
      for (int i : {5, 4}) append_hex(out, u[i]);
      out += '-';
      for (int i : {7, 6}) append_hex(out, u[i]);
      out += '-';
      for (int i : {8, 9}) append_hex(out, u[i]);
      out += '-';
      for (int i = 10; i < 16; ++i) append_hex(out, u[i]);
      return out;
    }
    // The string set ends with a double zero byte.
    std::size_t p = o + len;
    while (p + 1 < L && !(t[p] == 0 && t[p + 1] == 0)) ++p;
    // No terminator before the end of the table means there is no next structure to trust.
    if (p + 1 >= L) break;
    o = p + 2;
  }
  return fail("Structure SMBIOS Type 1 introuvable");
}

Result<std::string> get_hardware_id_body() {
  // The acquire load pairs with the exchange below, so a reader that sees the pointer also sees
  // the finished string.
  if (const std::string* cached = g_hardware_id.load(std::memory_order_acquire)) return *cached;
  ZV_TRY(auto id, read_hardware_id());
  auto fresh = std::make_unique<std::string>(id);
  const std::string* expected = nullptr;
  // Two first calls may both read; the first to store wins and the other copy is dropped.
  if (g_hardware_id.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    fresh.release();
  return id;
}

Result<std::string> get_hostname_body() {
  // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
  // terminated even if it fills the space.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return fail("Erreur lors de la récupération du hostname: " + last_os_error_text());
  std::string name(buf);
  try {
    (void)json(name).dump();  // throws on text that is not valid UTF-8
  } catch (const json::exception&) {
    return fail("Le hostname contient des caractères invalides");
  }
  return name;
}

Result<std::string> get_mac_address_body() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return fail("Erreur lors de la récupération MAC: Internal API error");
  std::string out;
  // The loop stops at the first address written to the result, so later adapters are not looked
  // at.
  for (ifaddrs* it = list; it && out.empty(); it = it->ifa_next) {
    // An entry may have no address at all, so the null test must come before the family test. Only
    // AF_PACKET entries carry a hardware address.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    const unsigned char* b = ll->sll_addr;
    bool zero = true;
    for (int i = 0; i < 6; ++i) zero = zero && b[i] == 0;
    if (zero) continue;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; ++i) {
      if (i) out += ':';
      out += kDigits[b[i] >> 4];
      out += kDigits[b[i] & 0xF];
    }
  }
  ::freeifaddrs(list);
  if (out.empty()) return fail("Aucune adresse MAC trouvée");
  return out;
}

}  // namespace zv::identity
