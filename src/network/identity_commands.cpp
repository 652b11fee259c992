#include "zelvio/identity/identity.h"
#include "zelvio/network/ftp_server/upload_dir.h"
#include "zelvio/network/identity.h"

namespace zv::network {

ordered_json NetworkInfo::to_json() const {
  ordered_json j;
  j["host"] = host;
  j["port"] = port;
  j["mac"] = mac;
  j["pcName"] = pc_name;
  return j;
}

Result<NetworkInfo> get_network_info_body(std::uint16_t port) {
  NetworkInfo info;
  info.port = port;
  ZV_TRY(info.host, ftp_server::get_local_ip_body());
  ZV_TRY(info.mac, identity::get_mac_address_body());
  ZV_TRY(info.pc_name, identity::get_hostname_body());
  return info;
}

namespace {

Result<json> get_local_ip(cmd::Ctx&) { return cmd::answer(ftp_server::get_local_ip_body()); }
Result<json> get_mac_address(cmd::Ctx&) { return cmd::answer(identity::get_mac_address_body()); }
Result<json> get_hostname(cmd::Ctx&) { return cmd::answer(identity::get_hostname_body()); }
Result<json> get_hardware_id(cmd::Ctx&) { return cmd::answer(identity::get_hardware_id_body()); }
Result<ordered_json> get_network_info(cmd::Ctx& c) {
  auto port = c.req<std::uint16_t>("port");
  return cmd::record_answer(get_network_info_body(port));
}

}  // namespace

void register_identity_commands(cmd::Registry& r) {
  r.add("get_local_ip", cmd::Mode::Sync, &get_local_ip);
  r.add("get_mac_address", cmd::Mode::Sync, &get_mac_address);
  r.add("get_hostname", cmd::Mode::Sync, &get_hostname);
  r.add("get_network_info", cmd::Mode::Sync, &get_network_info);
  r.add("get_hardware_id", cmd::Mode::Sync, &get_hardware_id);
}

}  // namespace zv::network
