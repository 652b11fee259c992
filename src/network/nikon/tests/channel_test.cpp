#include <gtest/gtest.h>

#include <thread>

#include "link.h"
#include "timings.h"
#include "transfer.h"

namespace zv::nikon {
namespace {

Bytes pkt(std::uint32_t type, const Bytes& body) {
  Bytes b;
  put_u32(b, static_cast<std::uint32_t>(8 + body.size()));
  put_u32(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes raw_len(std::uint32_t len) {
  Bytes b;
  put_u32(b, len);
  return b;
}
Bytes response(std::uint16_t code, std::uint32_t txn = 0) {
  Bytes b;
  put_u16(b, code);
  put_u32(b, txn);
  return pkt(7, b);
}
Bytes event(std::uint16_t code, std::uint32_t p) {
  Bytes b;
  put_u16(b, code);
  put_u32(b, 1);
  put_u32(b, p);
  return pkt(8, b);
}
Bytes start_data(std::uint64_t total) {
  Bytes b;
  put_u32(b, 0);
  put_u32(b, static_cast<std::uint32_t>(total));
  put_u32(b, static_cast<std::uint32_t>(total >> 32));
  return pkt(9, b);
}
Bytes data(std::uint32_t type, const Bytes& payload) {
  Bytes b;
  put_u32(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return pkt(type, b);
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two ends of one loopback TCP connection, with our end driven on an I/O thread.
struct Link {
  asio::io_context io;
  PtpIpConnection conn{io.get_executor()};
  tcp::socket peer{io};
  Link() {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    conn.cmd.connect(a.local_endpoint());
    a.accept(peer);
    tcp::acceptor b(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    conn.evt.connect(b.local_endpoint());
    b.accept(evt_peer);
  }
  tcp::socket evt_peer{io};
  void send(tcp::socket& s, const Bytes& b) { asio::write(s, asio::buffer(b)); }
  template <class T>
  T run(Aw<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    std::thread t([this] { io.run(); });
    auto v = f.get();
    t.join();
    io.restart();
    return v;
  }
};

// A camera answering the requests it reads with `answer` (code and optional data).
struct FakeCamera {
  std::vector<OperationRequest> seen;
  std::function<std::pair<std::uint16_t, std::optional<Bytes>>(const OperationRequest&)> answer;
  void serve(tcp::socket& s, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      Bytes head(4);
      boost::system::error_code ec;
      asio::read(s, asio::buffer(head), ec);
      if (ec) return;
      Bytes rest(get_u32(head, 0) - 4);
      asio::read(s, asio::buffer(rest), ec);
      OperationRequest r;
      r.data_phase = get_u32(rest, 4);
      r.opcode = get_u16(rest, 8);
      r.transaction_id = get_u32(rest, 10);
      for (std::size_t p = 14; p + 4 <= rest.size(); p += 4) r.params.push_back(get_u32(rest, p));
      seen.push_back(r);
      auto [code, payload] = answer(r);
      Bytes out;
      if (payload) out = cat({start_data(payload->size()), data(12, *payload)});
      out = cat({out, response(code, r.transaction_id)});
      asio::write(s, asio::buffer(out), ec);
    }
  }
};

TEST(ChannelTest, PacketReadsAndBounds) {
  struct Case {
    Bytes bytes;
    bool close_after;
    std::string error;  // empty: the read succeeds
  };
  const Case cases[] = {
      {raw_len(7), false, "PTP/IP length 7 below header size"},
      {pkt(7, {}), false, ""},
      {raw_len(0xFFFFFFF0), false, "PTP/IP length 4294967280 above limit 16777216"},
      {cat({raw_len(20), Bytes(6, 0)}), true, "PTP/IP transport I/O: early eof"},
  };
  for (const auto& c : cases) {
    Link l;
    l.send(l.peer, c.bytes);
    if (c.close_after) l.peer.shutdown(tcp::socket::shutdown_send);
    auto r = l.run(read_ptpip_packet(l.conn.cmd));
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r.value().size(), 8u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ChannelTest, EventsSplitAndJoined) {
  Link l;
  Bytes e = event(0x4002, 7);
  ASSERT_EQ(e.size(), 18u);
  Bytes one = cat({e, event(0x4006, 0x5001)});
  std::thread writer([&] {
    for (auto [from, n] : {std::pair{0, 4}, std::pair{4, 6}, std::pair{10, 8}}) {
      asio::write(l.evt_peer, asio::buffer(e.data() + from, n));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    asio::write(l.evt_peer, asio::buffer(one));
  });
  auto first = l.run(read_event(l.conn));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value().kind, CameraEvent::Kind::ObjectAdded);
  EXPECT_EQ(first.value().value, 7u);
  writer.join();
  auto second = l.run(read_event(l.conn));
  auto third = l.run(read_event(l.conn));
  EXPECT_EQ(second.value().value, 7u);
  EXPECT_EQ(third.value().kind, CameraEvent::Kind::DevicePropChanged);
  EXPECT_TRUE(l.conn.event_buf.empty());
  l.send(l.evt_peer, raw_len(0xFFFFFFF0));
  EXPECT_EQ(l.run(read_event(l.conn)).error().text(), "PTP/IP length 4294967280 above limit 4096");
  Link closed;
  closed.evt_peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(closed.run(read_event(closed.conn)).error().text(),
            "PTP/IP transport I/O: event channel closed by the camera");
}

TEST(ChannelTest, DataTransactions) {
  struct Case {
    Bytes reply;
    bool with_data;
    std::string error;
    Bytes expected;
  };
  const Case cases[] = {
      // The camera's announced total only sizes a reservation, whatever it claims.
      {cat({start_data(UINT64_MAX), data(12, {1, 2, 3}), response(0x2001)}), true, "", {1, 2, 3}},
      {cat({start_data(0), data(10, {1}), data(10, {2}), data(12, {3}), response(0x2001)}),
       true,
       "",
       {1, 2, 3}},
      {response(0x2001), true, "", {}},
      {cat({event(0x4002, 1)}),
       true,
       "PTP/IP packet type 0x08 not in expected set [7, 9, A, C]",
       {}},
      {cat({start_data(3)}), false, "PTP/IP decode: PTP/IP packet type 0x09, expected 0x07", {}},
      {cat({data(12, {1}), start_data(1)}),
       true,
       "PTP/IP decode: PTP/IP packet type 0x09, expected 0x07",
       {}},
  };
  for (const auto& c : cases) {
    Link l;
    l.send(l.peer, c.reply);
    if (c.with_data) {
      auto r = l.run(run_transaction_with_data(l.conn.cmd, request(op::GetDeviceInfo, 1, 3)));
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r.value().data, c.expected);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
      }
    } else {
      auto r = l.run(run_transaction(l.conn.cmd, request(op::OpenSession, 1, 1, 1)));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(TransferTest, DownloadInChunksWithProgress) {
  Link l;
  FakeCamera cam;
  std::size_t short_at = 0;  // the chunk answered empty, 0 for none
  cam.answer = [&](const OperationRequest& r) -> std::pair<std::uint16_t, std::optional<Bytes>> {
    if (short_at && cam.seen.size() == short_at) return {0x2001, Bytes{}};
    return {0x2001, Bytes(r.params[2], 0x5A)};
  };
  std::thread camera([&] { cam.serve(l.peer, 3); });
  std::vector<int> pct;
  std::uint32_t counter = 1000;
  auto got = l.run(download_object(
      l.conn, counter, 9, 2'500'000, nullptr, [&](int p) { pct.push_back(p); }, std::nullopt));
  camera.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), 2'500'000u);
  ASSERT_EQ(cam.seen.size(), 3u);
  EXPECT_EQ(cam.seen[0].params, (std::vector<std::uint32_t>{9, 0, 1'048'576}));
  EXPECT_EQ(cam.seen[1].params, (std::vector<std::uint32_t>{9, 1'048'576, 1'048'576}));
  EXPECT_EQ(cam.seen[2].params, (std::vector<std::uint32_t>{9, 2'097'152, 402'848}));
  EXPECT_EQ(cam.seen[2].transaction_id, 1003u);
  EXPECT_EQ(pct, (std::vector<int>{41, 83, 100}));

  // A camera that stops sending before the end has not handed over the picture.
  Link cut;
  FakeCamera cam2;
  cam2.answer = [&](const OperationRequest& r) -> std::pair<std::uint16_t, std::optional<Bytes>> {
    if (cam2.seen.size() == 2) return {0x2001, Bytes{}};
    return {0x2001, Bytes(r.params[2], 1)};
  };
  std::thread camera2([&] { cam2.serve(cut.peer, 2); });
  auto failed = cut.run(download_object(cut.conn, counter, 9, 2'500'000, nullptr, nullptr, 0));
  camera2.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "transfer transport: PTP/IP transport I/O: early eof");
  // Nothing to fetch asks nothing.
  Link none;
  auto zero = none.run(download_object(
      none.conn, counter, 9, 0, nullptr, [&](int) { ADD_FAILURE(); }, 0));
  EXPECT_EQ(zero.value(), 0u);
}

TEST(TransferTest, LayoutProbeKeepsTheFirstAccepted) {
  Link l;
  FakeCamera cam;
  cam.answer = [&](const OperationRequest& r) -> std::pair<std::uint16_t, std::optional<Bytes>> {
    if (r.data_phase == 3 && r.params.size() == 2) return {0x2001, Bytes{1}};
    return {0x2005, std::nullopt};
  };
  std::thread camera([&] { cam.serve(l.peer, 4); });
  std::uint32_t counter = 1001;
  auto got = l.run(probe_advanced_transfer(l.conn, counter, std::nullopt, kAckOk));
  camera.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().layout.data_phase, 3u);
  EXPECT_EQ(got.value().layout.shape, ParamShape::ModeAck);
  EXPECT_EQ(got.value().state.kind, AdvancedTransferState::Kind::Idle);
  EXPECT_EQ(counter, 1005u);
  std::vector<std::uint32_t> txns;
  for (const auto& r : cam.seen) txns.push_back(r.transaction_id);
  EXPECT_EQ(txns, (std::vector<std::uint32_t>{1002, 1003, 1004, 1005}));

  // A transport failure on the second candidate ends the probe there.
  Link dropped;
  FakeCamera cam2;
  cam2.answer = [](const OperationRequest&) -> std::pair<std::uint16_t, std::optional<Bytes>> {
    return {0x2005, std::nullopt};
  };
  std::thread camera2([&] {
    cam2.serve(dropped.peer, 1);
    dropped.peer.close();
  });
  auto failed = dropped.run(probe_advanced_transfer(dropped.conn, counter, std::nullopt, kAckOk));
  camera2.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(cam2.seen.size(), 1u);
}

TEST(LinkTest, DeviceInfoRetries) {
  Timings fast;
  fast.device_info_pause = ms(5);
  set_timings(fast);
  for (int ok_on : {3, 0}) {
    Link l;
    FakeCamera cam;
    cam.answer = [&](const OperationRequest&) -> std::pair<std::uint16_t, std::optional<Bytes>> {
      if (static_cast<int>(cam.seen.size()) == ok_on) return {0x2001, Bytes(12, 1)};
      return {0x2001, std::nullopt};
    };
    std::thread camera([&] { cam.serve(l.peer, ok_on ? ok_on : 4); });
    auto got = l.run(get_device_info_with_retry(l.conn, 1));
    camera.join();
    if (ok_on) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got.value().next_transaction_id, 4u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "PTP/IP decode: PTP/IP length field 8193 mismatches slice length 0");
      EXPECT_EQ(cam.seen.size(), 4u);
    }
  }
  set_timings(Timings{});
}

}  // namespace
}  // namespace zv::nikon
