// The FTP protocol engine: the control connections of the cameras and their passive data
// connections, on an io_context and a thread of its own. It speaks the protocol; what happens
// to files is the storage back-end's, who may log in is the authenticator's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storage.h"
#include "zelvio/core/result.h"
#include "zelvio/network/camera_net/endpoint.h"

namespace zv::ftp_server {

struct EngineConfig {
  std::string greeting = "zelvio FTP Server Ready";
  // Called once per session, as it begins.
  std::function<std::unique_ptr<Storage>()> storage_factory;
  std::function<bool(const std::string& user, const std::string& password)> authenticate;
  // Passive data ports, both included; 0-0 lets the system choose.
  std::uint16_t passive_first = 50000;
  std::uint16_t passive_last = 50100;
  // Presence notices, with the user name and the session's trace identifier.
  std::function<void(const std::string& user, const std::string& trace)> on_login;
  std::function<void(const std::string& user, const std::string& trace)> on_logout;
  // The listener ended by itself, with the error's text.
  std::function<void(const std::string& error)> on_failure;
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds data_accept_timeout{30};
};

class FtpEngine {
 public:
  // Binds and listens at once (a bind failure is the answer, with the system's text), then
  // serves on its own thread until stop().
  static Result<std::shared_ptr<FtpEngine>> start(EngineConfig config,
                                                  const camera_net::Endpoint& at);
  ~FtpEngine();
  // Closes the listener and every session, and waits until they are gone. Not from the
  // engine's own callbacks.
  void stop();
  std::uint16_t port() const;

  struct Impl;
  explicit FtpEngine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A control connection's state from one command to the next.
struct FtpSessionState {
  std::string user;
  bool logged_in = false;
  std::string cwd = "/";
  std::uint64_t rest = 0;  // REST's offset, taken by the next transfer
  std::optional<std::string> rename_from;
};

// What one command asks of its session: a reply to send, or a step that needs the data
// connection, which the engine then takes.
struct FtpStep {
  enum class Kind { Reply, Quit, Passive, ExtendedPassive, Store, Append, Retrieve, List, Abort };
  Kind kind = Kind::Reply;
  // The reply (Reply, Quit, Abort), the normalised path (Store, Append, Retrieve) or the
  // listing to send (List).
  std::string text;
};

// The verb (upper-cased) and the argument of a command line without its line end.
std::pair<std::string, std::string> split_ftp_command(const std::string& line);
// One command against the session's state and storage, all but the data connection's part;
// `peer` and `trace` name the session in the log and the login notice.
FtpStep ftp_command_step(FtpSessionState& state, Storage& storage, const EngineConfig& config,
                         const std::string& cmd, const std::string& arg, const std::string& peer,
                         const std::string& trace);

// "/a/b" from the current folder and a client's argument; ".." never climbs above "/".
std::string normalize_ftp_path(const std::string& cwd, const std::string& arg);

}  // namespace zv::ftp_server
