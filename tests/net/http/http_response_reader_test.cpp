/*
 * Feeds canned replies to the client's response reader and checks where it decides that each one
 * ends. Every framing case runs whole and in small pieces, because a socket may cut the bytes
 * anywhere and the result must not depend on it. The reader passes body bytes to a callback and
 * keeps status, error and refresh address for later queries. Replies are tested both on a
 * connection that ends with the response and on one that may be kept, where leftover bytes and
 * skipped bodies matter as well.
 */
#include "shared/net/http/http_response_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vireloft {
namespace {

// What a reader reported, copied out so that it outlives the reader. rc starts as kHttpReadMore
// because the feeding loop runs only while that holds.
struct Read {
  int rc = kHttpReadMore;
  int status = 0;
  std::string body;
  std::string refresh;
  std::string error;
  bool tooLarge = false;
};

// Feeds the reply in pieces of the size (0: whole), then the close when the
// reader still wants more and close is set.
Read Feed(const std::string& reply, size_t piece, bool close, const HttpClientLimits& limits = {}) {
  CHttpResponseReader reader(limits);
  Read r;
  // Size 0 sends everything in one call. An empty reply would make the step 0 too, but then the
  // loop does not run at all.
  const size_t step = piece == 0 ? reply.size() : piece;
  // Stops at the first final result, so bytes behind a finished or failed response are not fed in
  // later calls.
  for (size_t at = 0; at < reply.size() && r.rc == kHttpReadMore; at += step) {
    r.rc =
        reader.Feed(reply.data() + at, int(std::min(step, reply.size() - at)), [&](const char* data, int n) {
          r.body.append(data, size_t(n));
          return true;
        });
  }
  // A close means something only to a reader still waiting: it completes a body without a length
  // and fails one that was cut short.
  if (r.rc == kHttpReadMore && close) r.rc = reader.OnClose();
  r.status = reader.Status();
  r.refresh = reader.RefreshUrl().c_str();
  r.error = reader.ErrorText();
  r.tooLarge = reader.TooLarge();
  return r;
}

// Without a kept connection the zero chunk's size line is enough to finish, even if no blank line
// follows. A reply that does not open with a status line reports status -4.
TEST(HttpResponseReader, FramingsEndWhereTheySayInAnyCut) {
  // Tight limits let short replies go past them: 150 body bytes against 100, a size line of 41
  // digits against 16, a head of over 300 bytes against 200.
  HttpClientLimits small;
  small.maxBodyBytes = 100;
  small.maxChunkLineBytes = 16;
  small.maxHeadBytes = 200;
  struct Case {
    const char* name;
    std::string reply;
    // Whether the peer closes after the last byte; ignored when the reader has already finished.
    bool close;
    int rc;
    int status;
    // Compared only when the read completes.
    std::string body;
    const char* error;
    // Empty braces give the default limits.
    HttpClientLimits limits;
  };
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A declared size is refused before its data arrives: Content-Length 101 fails on the head alone
  // and chunk size FFFFFFFFFFFF on its size line. Repeated lengths are compared as numbers, so 3
  // and a padded 3 agree while 3 and 5 fail in either order.
  const Case cases[] = {
      {"chunk hello",
       chunkedHead + "5\r\nhello\r\n0\r\n\r\n",
       false,
       kHttpReadComplete,
       200,
       "hello",
       "",
       {}},
      {"chunk extensions",
       chunkedHead + "3;x=\"y\"\r\nabc\r\n2\r\nde\r\n0\r\n",
       false,
       kHttpReadComplete,
       200,
       "abcde",
       "",
       {}},
      {"304 ends with its head",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n",
       false,
       kHttpReadComplete,
       304,
       "",
       "",
       {}},
      {"301 needs its blank line",
       "HTTP/1.1 301 Moved\r\nLocation: /x\r\n",
       true,
       kHttpReadFailed,
       301,
       "",
       "Comms Error",
       {}},
      {"length stops the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       false,
       kHttpReadComplete,
       200,
       "abc",
       "",
       {}},
      {"close before the length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       true,
       kHttpReadFailed,
       200,
       "abc",
       "Body cut short: 3 bytes received, 10 expected",
       {}},
      {"close before the zero chunk",
       chunkedHead + "5\r\nhello\r\n",
       true,
       kHttpReadFailed,
       200,
       "hello",
       "Body cut short before its last chunk: 5 bytes received",
       {}},
      {"no length ends at the close", "HTTP/1.0 200 OK\n\nabc", true, kHttpReadComplete, 200, "abc", "", {}},
      {"length in the body only",
       "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nContent-Length: 2\r\nabc",
       true,
       kHttpReadComplete,
       200,
       "Content-Length: 2\r\nabc",
       "",
       {}},
      {"no status line", "<rss/>\r\n\r\n", false, kHttpReadFailed, -4, "", "Comms Error", {}},
      {"status line later",
       "X\r\nHTTP/1.1 200 OK\r\n\r\n",
       false,
       kHttpReadFailed,
       -4,
       "",
       "Comms Error",
       {}},
      {"body beyond the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(150, 'x'), true, kHttpReadFailed, 200,
       std::string(), "Response too large", small},
      {"declared length beyond the cap", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", false,
       kHttpReadFailed, 200, "", "Response too large", small},
      {"chunk beyond the cap", chunkedHead + "FFFFFFFFFFFF\r\n", false, kHttpReadFailed, 200, "",
       "Response too large", small},
      {"chunk size line too long", chunkedHead + std::string(40, '0') + "5\r\nhello", false, kHttpReadFailed,
       200, "", "Chunk size line too long", small},
      {"head too long", "HTTP/1.1 200 OK\r\n" + std::string(300, 'h'), false, kHttpReadFailed, 200, "",
       "Response head too large", small},
      {"two lengths that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       false,
       kHttpReadFailed,
       200,
       "",
       "Conflicting Content-Length values",
       {}},
      {"two lengths that differ, the larger first",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length:3\r\n\r\nabcde",
       false,
       kHttpReadFailed,
       200,
       "",
       "Conflicting Content-Length values",
       {}},
      {"the same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:  3 \r\n\r\nabc",
       false,
       kHttpReadComplete,
       200,
       "abc",
       "",
       {}},
  };
  for (const Case& c : cases) {
    // One byte at a time splits every token and line end; 7 moves the cuts to uneven places.
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      Read r = Feed(c.reply, piece, c.close, c.limits);
      EXPECT_EQ(r.rc, c.rc);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.error, c.error);
      // a head or body past its limit would be again: final
      EXPECT_EQ(r.tooLarge, std::string(c.error).find("too large") != std::string::npos);
      // After a failure the amount already handed to the callback may depend on the cuts, so only
      // an upper bound is checked there. It is the 100 bytes of the small limits.
      if (c.rc == kHttpReadComplete) {
        EXPECT_EQ(r.body, c.body);
      } else {
        EXPECT_LE(r.body.size(), size_t(100));
      }
    }
  }
}

// The same page is sent under two content types. Only text/html yields a refresh address, even
// with a charset after it, and the body is delivered unchanged either way.
TEST(HttpResponseReader, RefreshIsTakenOnlyFromHtml) {
  const std::string page = "<meta http-equiv=\"refresh\" content=\"0; URL='/next.xml'\">";
  struct Case {
    const char* type;
    const char* refresh;
  };
  for (const Case& c : {Case{"text/html; charset=utf-8", "/next.xml"}, Case{"application/rss+xml", ""}}) {
    // Pieces of 1 and 5 bytes split the meta tag between calls, so the reader has to recognise it
    // across them.
    for (size_t piece : {size_t(0), size_t(1), size_t(5)}) {
      char size[16];
      // Chunk sizes are hexadecimal: the page is 56 bytes long, so the size line reads 38.
      std::snprintf(size, sizeof(size), "%zx", page.size());
      std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + page + "\r\n0\r\n\r\n";
      Read r = Feed(reply, piece, false);
      EXPECT_EQ(r.rc, kHttpReadComplete);
      EXPECT_EQ(r.body, page);
      EXPECT_EQ(r.refresh, c.refresh) << c.type << " " << piece;
    }
  }
}

// The pool's reading on a connection that may be kept: where each response
// ends, what is left after it, and whether its body was skipped (which
// ends the connection), in every cut of the bytes.
TEST(HttpResponseReader, KeepAliveReadingEndsEachResponseExactly) {
  HttpClientLimits limits;
  // The most body bytes the reader will read past on an error reply to save the connection. The 9
  // bytes of the 404 case fit and reach the callback, while 11 do not and are skipped.
  limits.maxDrainBytes = 10;
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;  // what the sink got
    // True when the body was left unread, so the next response could not be found on this
    // connection.
    bool skipped;
    // Bytes received beyond the point where the reader stopped.
    int trailing;
  };
  const std::string next = "HTTP/1.1 200 OK\r\n";  // bytes of a response nobody asked for
  // In the chunked 404, size b is 11 and over the limit, so reading stops after the size line.
  // Left over are 11 data bytes, their CR LF, the 5 bytes of the zero chunk with its blank line:
  // 18. A 404 without framing is skipped despite its 9 bytes, because nothing says where it ends.
  // A trailer is consumed and leaves 0.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", false, 0},
      {"length, more after", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + next, 200, "hello", false,
       int(next.size())},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", 200,
       "hello", false, 0},
      {"304 announcing a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n", 304, "", false,
       0},
      {"304, more after", "HTTP/1.1 304 Not Modified\r\n\r\n" + next, 304, "", false, int(next.size())},
      {"204 chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", 204, "", false, 0},
      {"interim head first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok", false, 0},
      {"404 read past", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404, "not found",
       false, 0},
      {"404 chunked read past",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnot\r\n0\r\n\r\n", 404, "not", false,
       0},
      {"404 too long to drop", "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\nnot found!!", 404, "",
       true, 11},
      {"404 chunk too long to drop",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nnot found!!\r\n0\r\n\r\n", 404, "",
       true, 18},
      {"404 without framing", "HTTP/1.1 404 Not Found\r\n\r\nnot found", 404, "", true, 9},
      {"302 empty", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 302, "", false, 0},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      CHttpResponseReader reader(limits);
      // Has to be chosen before the first bytes arrive, as it changes how the end of a response is
      // read.
      reader.SetKeepAlive(true);
      std::string body;
      int rc = kHttpReadMore;
      const size_t step = piece == 0 ? c.reply.size() : piece;
      // Unlike the Feed helper, this loop goes on after completion. In pieces of one byte the 17
      // bytes of the next status line arrive in separate calls, and they must add up in
      // TrailingBytes without changing the result.
      for (size_t at = 0; at < c.reply.size(); at += step) {
        rc = reader.Feed(c.reply.data() + at, int(std::min(step, c.reply.size() - at)),
                         [&](const char* data, int n) {
                           body.append(data, size_t(n));
                           return true;
                         });
        // Stops at the first failed piece and shows the reader's own reason, which the checks
        // after the loop would hide.
        ASSERT_NE(rc, kHttpReadFailed) << reader.ErrorText();
      }
      EXPECT_EQ(rc, kHttpReadComplete);
      EXPECT_EQ(reader.Status(), c.status);
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(reader.BodySkipped(), c.skipped);
      EXPECT_EQ(reader.TrailingBytes(), c.trailing);
    }
  }
}

// Connection appears on two lines with different case, and the tokens of both count. Tokens are
// separated by commas, trimmed, and compared without regard to case.
TEST(HttpResponseReader, HeaderTokensAreFoundInEveryLineOfTheName) {
  CHttpResponseReader reader(HttpClientLimits{});
  const std::string reply =
      "HTTP/1.1 200 OK\r\nConnection: Upgrade, keep-alive\r\nX-Connection: close\r\nconnection:  CLOSE \r\n"
      "Content-Length: 0\r\n\r\n";
  // No callback is needed here because the length is 0 and no body bytes follow.
  ASSERT_EQ(reader.Feed(reply.data(), int(reply.size()), nullptr), kHttpReadComplete);
  struct Case {
    const char* name;
    const char* token;
    bool found;
  };
  // Tokens match only as a whole: keep and alive are both parts of keep-alive, yet neither is
  // found. A header that is absent has no tokens.
  for (const Case& c : {Case{"Connection", "close", true}, Case{"Connection", "keep-alive", true},
                        Case{"connection", "upgrade", true}, Case{"Connection", "keep", false},
                        Case{"Connection", "alive", false}, Case{"Keep-Alive", "close", false}}) {
    SCOPED_TRACE(std::string(c.name) + " " + c.token);
    EXPECT_EQ(reader.HeaderHasToken(c.name, c.token), c.found);
  }
}

}  // namespace
}  // namespace vireloft
