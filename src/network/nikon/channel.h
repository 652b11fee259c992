// Reading and writing PTP/IP packets on the two TCP channels of a camera link, as coroutines on
// the subsystem's I/O context. None of them has a time limit: callers bound them with a
// Watchdog, which cancels the sockets when the time passes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio.hpp>

#include "wire.h"

namespace zv::nikon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
template <class T>
using Aw = asio::awaitable<T>;
template <class T>
using TResult = Expected<T, TransportError>;

struct PtpIpConnection {
  tcp::socket cmd;
  tcp::socket evt;
  Bytes event_buf;
  std::string camera_name;
  Guid camera_guid{};
  std::uint32_t connection_number = 0;
  tcp::endpoint addr;

  explicit PtpIpConnection(asio::any_io_executor ex) : cmd(ex), evt(ex) {}
  void close();
};
using ConnectionPtr = std::unique_ptr<PtpIpConnection>;

// "192.168.1.20:15740", "[fe80::1]:15740".
std::string endpoint_text(const tcp::endpoint& e);
// The address and port of "ip:port" or "[ipv6]:port"; the error is the parser's text.
Expected<tcp::endpoint, std::string> parse_socket_addr(const std::string& text);

// Cancels the given sockets' pending work once `d` has passed, unless destroyed first.
// Every user runs on the one thread of the subsystem's I/O context.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::chrono::milliseconds d, tcp::socket* socket);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Receives the payload of each Data packet as it arrives, instead of gathering it.
using DataSink = std::function<bool(ByteView)>;

Aw<TResult<Bytes>> read_ptpip_packet(tcp::socket& s, std::uint64_t limit = kMaxCommandPacket);
Aw<TResult<Unit>> write_all(tcp::socket& s, ByteView bytes);
Aw<TResult<Unit>> send_operation_request(tcp::socket& s, OperationRequest r);
Aw<TResult<OperationResponse>> run_transaction(tcp::socket& s, OperationRequest r);
Aw<TResult<DataReply>> run_transaction_with_data(tcp::socket& s, OperationRequest r);
Aw<TResult<CameraEvent>> read_event(PtpIpConnection& c);

// A system error as the transport reports it ("early eof" for an end inside a packet).
TransportError io_error(const boost::system::error_code& ec);

}  // namespace zv::nikon
