// intake_test.cpp -- datagram splitting and priority prefixes: the exact
// sequence of (priority, text) that a datagram hands to routing, and what
// a destination taking everything then receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using namespace std::string_literals;

struct Msg {
  int pri;
  std::string text;
};

struct Row {
  std::string bytes;        // the datagram as received
  std::vector<Msg> routed;  // what reaches logmsg, in order
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  os << "datagram of " << r.bytes.size() << " bytes '";
  for (char c : r.bytes.substr(0, 40)) {
    if (c == '\0')
      os << "\\0";
    else if (c == '\n')
      os << "\\n";
    else
      os << c;
  }
  return os << "'";
}

const std::string k1024(1024, 'x');

const std::vector<Row> kRows = {
    {"hello", {{13, "hello"}}},
    {"<30>backup: done", {{30, "backup: done"}}},
    {"a\0b"s, {{13, "a"}, {13, "b"}}},
    {"<13>hi\0"s, {{13, "hi"}, {13, ""}}},
    {"\0\0"s, {{13, ""}, {13, ""}, {13, ""}}},
    {"<30>a\0<31>b\0<>c"s, {{30, "a"}, {31, "b"}, {0x40, "c"}}},
    {"<13>", {{13, ""}}},
    {"<13hi", {{13, "hi"}}},
    {"<13> hi", {{13, " hi"}}},
    {"<13>>x", {{13, ">x"}}},
    {" <13>hi", {{13, " <13>hi"}}},
    {"<>x", {{0x40, "x"}}},
    {"<x", {{0x40, "x"}}},
    {"<<13>x", {{0x40, "<13>x"}}},
    {"<-5>x", {{0x40, "-5>x"}}},
    {"<0>x", {{0x40, "x"}}},
    {"<5>x", {{0x45, "x"}}},
    {"<8>x", {{8, "x"}}},
    {"<1024>x", {{13, "x"}}},
    {"<1023>x", {{1023, "x"}}},
    {"<199>x", {{199, "x"}}},
    {"<0013>x", {{13, "x"}}},
    {"<4294967309>x", {{13, "x"}}},    // 2^32 + 13
    {"<4294967326>x", {{30, "x"}}},    // 2^32 + 30: only wrapping gives 30
    {"<4294967296>x", {{0x40, "x"}}},  // 2^32: wraps to 0, then facility 0 rule
    {"<13>line one\nline two", {{13, "line one\nline two"}}},
    {"<13>\x1b[31m\tred\r\x7f\xff", {{13, "\x1b[31m\tred\r\x7f\xff"}}},
    {"%n%s%x%d", {{13, "%n%s%x%d"}}},
    {k1024, {{13, k1024}}},
};

// The receive loop's view: the bytes, a NUL behind them, their count.
void receive(const std::string& bytes) {
  std::vector<char> buf(bytes.begin(), bytes.end());
  buf.push_back('\0');
  splitmsgs(localhost, buf.data(), static_cast<int>(bytes.size()));
}

std::string octal(int v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(v));
  return buf;
}

// The trace of one datagram: splitmsgs' line, then per message parsemsg's
// echo of the whole message and logmsg's line with what it was given.
std::string expectedtrace(const Row& r) {
  std::string out = "strlen = " + std::to_string(strlen(r.bytes.c_str())) +
                    ", len = " + std::to_string(r.bytes.size()) + "\n";
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : r.bytes) {
    if (c == '\0') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  EXPECT_EQ(pieces.size(), r.routed.size()) << r << ": table row is malformed";
  for (size_t i = 0; i < pieces.size() && i < r.routed.size(); i++)
    out += pieces[i] + "\n" + "logmsg: pri " + octal(r.routed[i].pri) +
           ", flags 0, from testhost, msg " + r.routed[i].text + "\n";
  return out;
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override { resetdaemon(); }
  void TearDown() override { resetdaemon(); }
};

// Every message of every row, in order, with its decoded priority and the
// text behind the prefix, as routing's own trace shows it.
TEST_F(IntakeTest, HandsEachMessageToRoutingInOrder) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(::testing::Message() << r);
    debug = 1;  // no destinations: only intake's and routing's trace lines
    StdoutCapture cap;
    receive(r.bytes);
    std::string trace = cap.text();
    debug = 0;
    EXPECT_EQ(trace, expectedtrace(r));
  }
}

// The same rows through a forwarding destination that takes every level of
// every mask slot: each fresh message becomes one datagram "<pri>stamp text";
// equal texts in a row are counted as repeats; facilities above the mark
// slot reach no destination.
TEST_F(IntakeTest, WhatADestinationTakingEverythingReceives) {
  UdpPeer peer;
  ASSERT_GE(peer.fd, 0);
  UdpPeer sock;  // the daemon's UDP socket
  ASSERT_GE(sock.fd, 0);
  const std::string stamp15 = "2023-11-14 22.1";  // kT0, first 15 characters
  for (const Row& r : kRows) {
    SCOPED_TRACE(::testing::Message() << r);
    resetdaemon();
    inetsock = sock.fd;
    logdest* d = addrecord();
    d->kind = Kind::FORW;
    d->forw.addr = peer.addr;
    memset(d->levelmask, 0xff, kNumMasks);

    std::vector<std::string> want;
    int repeats = 0;
    const std::string* last = nullptr;
    for (const Msg& m : r.routed) {
      if ((m.pri >> 3) >= kNumMasks) continue;
      if (last != nullptr && *last == m.text && m.text.size() <= kSavedMax) {
        repeats++;
        continue;
      }
      std::string dgram = "<" + std::to_string(m.pri) + ">" + stamp15 + " " + m.text;
      want.push_back(dgram.substr(0, kMsgMax));
      last = &m.text;
    }
    receive(r.bytes);
    std::vector<std::string> got;
    for (size_t i = 0; i < want.size(); i++) got.push_back(peer.receive());
    EXPECT_EQ(got, want);
    // A marker sent behind the daemon's datagrams shows that none is left.
    ASSERT_EQ(sendto(sock.fd, "end", 3, 0, reinterpret_cast<const sockaddr*>(&peer.addr),
                     sizeof peer.addr),
              3);
    EXPECT_EQ(peer.receive(), "end") << "more datagrams than messages";
    EXPECT_EQ(d->repeats, repeats);
    EXPECT_EQ(d->kind, Kind::FORW);
  }
}

}  // namespace
