/*
 * Checks how a client connection keeps its target, fails to connect, and derives state answers and
 * a log name. The tests run a CLineConnection through the calls it inherits and then read its
 * public fields. They share no state: the two table tests build a new connection for each case, so
 * an earlier target cannot influence a later one.
 */
#include "shared/net/connection/client_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shared/net/socket/socket_errors.h"
#include "tests/net/connection/line_protocol.h"

namespace vireloft {
namespace {

using testing::CLineConnection;

TEST(ClientConnection, OnlyARealChangeOfTheTargetMarksIt) {
  // Only the address is passed on, as a TLS argument that differs from null.
  int selector = 0;
  struct Case {
    const char* host;
    int port;
    void* tls;
    int changed;
    const char* storedHost;
  };
  const Case cases[] = {
      {"Mail.Example.test", 25, nullptr, 0, "mail.example.test"},  // other letter case only
      {"mail.example.test", 587, nullptr, 1, "mail.example.test"},
      {"mail.example.test", 25, &selector, 1, "mail.example.test"},
      {"other.example.test", 25, nullptr, 1, "other.example.test"},
      {nullptr, 99, &selector, 0, ""},  // a null host empties the host, nothing else
  };
  for (const Case& c : cases) {
    CLineConnection connection;
    connection.SetTarget("mail.example.test", 25, nullptr);
    EXPECT_EQ(connection.targetChanged, 1);
    // The first target has already set the mark, so it is cleared here. Otherwise the second
    // call's own effect could not be seen.
    connection.targetChanged = 0;
    connection.SetTarget(c.host, c.port, c.tls);
    EXPECT_EQ(connection.targetChanged, c.changed) << (c.host ? c.host : "null");
    EXPECT_STREQ(connection.targetHost.c_str(), c.storedHost);
    // The null case passes port 99, but 25 must remain: the port and the mark are left alone when
    // there is no host.
    if (c.host == nullptr) {
      EXPECT_EQ(connection.targetPort, 25);
    }
  }
}

TEST(ClientConnection, ConnectFailuresCarryTheirTexts) {
  int selector = 0;
  struct Case {
    const char* host;
    void* tls;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"", nullptr, kSocketBadHost, "Couldn't connect socket"},
      {"", &selector, kSocketTlsFailed, "Couldn't connect SSL socket"},  // no TLS interface loaded
      {"127.0.0.1", &selector, kSocketTlsFailed, "Couldn't connect SSL socket"},
  };
  for (const Case& c : cases) {
    CLineConnection connection;
    connection.Initialise();
    connection.SetTarget(c.host, 25, c.tls);
    char* text = nullptr;
    EXPECT_EQ(connection.Connect(&text), c.code) << c.text;
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    // The text belongs to the caller and is released with free, so Connect has to allocate it with
    // malloc or strdup.
    std::free(text);
    EXPECT_EQ(connection.GetSocket(), nullptr);
    EXPECT_EQ(connection.connected, 0);
    EXPECT_EQ(connection.Connect(nullptr), c.code);  // no text asked for
  }
}

TEST(ClientConnection, StatesAndLogNameFollowTheTarget) {
  CLineConnection connection;
  connection.Initialise();
  connection.SetTarget("ftp.example.test", 21, nullptr);
  connection.SetState(testing::kLineConnect);
  EXPECT_TRUE(connection.IsAtStart());
  EXPECT_FALSE(connection.IsFinished());
  connection.SetStateIndex(testing::kLineFinished);
  EXPECT_TRUE(connection.IsFinished());
  CStrBuf path("logs/");
  // The name is appended to what the buffer already holds: "logs/", then "LINE", the host, "_",
  // the port 21 and ".log".
  connection.GetLogFileName(path);
  EXPECT_STREQ(path.c_str(), "logs/LINEftp.example.test_21.log");
}

}  // namespace
}  // namespace vireloft
