/*
 * Finds the workstation's local IPv4 address by letting the kernel pick a route: a UDP socket is
 * bound to no particular address, connected to the probe target, and then asked which local
 * address it got. The descriptor closes itself on every return path.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelvio/network/camera_net/endpoint.h"
#include "zelvio/network/ftp_server/upload_dir.h"

namespace zv::ftp_server {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<std::string> get_local_ip_body() {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // A failed socket skips bind, so errno still belongs to the call that failed.
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return fail("Impossible de créer le socket UDP: " + errno_text());
  auto target = camera_net::endpoint_setting("ZELVIO_FTP_ROUTE_PROBE", "8.8.8.8", 80);
  if (!target) return fail("Impossible de déterminer la route réseau: " + target.error());
  sockaddr_in to = target->sockaddr();
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return fail("Impossible de déterminer la route réseau: " + errno_text());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Only after connect does this give the address the route uses; before it, the socket reads
  // 0.0.0.0.
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return fail("Impossible de récupérer l'adresse locale: " + errno_text());
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text);
}

}  // namespace zv::ftp_server
