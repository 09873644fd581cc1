// The server on a real socket: framing, limits, timeouts, interim answers.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "server/http/http.h"

namespace floe::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// listenAndServe on a port of its own in a background thread, stopped on
// destruction. Handlers must only capture state they share ownership of:
// connection threads may outlive the fixture by a moment.
class TestServer {
 public:
  // Returns once the server is listening or has failed, so a test can connect straight away. Port
  // "0" lets the kernel pick a free port, and onListening hands the chosen number back through the
  // promise. The caller's own port, stop and onListening are overwritten; its other options are
  // kept.
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    options.port = "0";
    stop_ = std::make_shared<std::atomic<bool>>(false);
    options.stop = stop_;
    // Two parties may fulfil this promise, the onListening callback and the thread below, so they
    // share ownership of it.
    auto bound = std::make_shared<std::promise<int>>();
    options.onListening = [bound](int port) { bound->set_value(port); };
    auto result = std::make_shared<std::promise<std::string>>();
    result_ = result->get_future();
    thread_ = std::thread([options, handler = std::move(handler), result, bound]() mutable {
      Status st = listenAndServe(options, std::move(handler));
      if (!st.ok()) {
        // If listening fails, onListening has not run and -1 releases the constructor, which would
        // otherwise wait forever. If the server fails after it was listening, the promise is
        // already set and set_value throws; that exception must not leave the thread, or it would
        // end the whole test program.
        try {
          bound->set_value(-1);
        } catch (...) {
        }
      }
      result->set_value(st.ok() ? "" : st.error().message());
    });
    // Waits for the thread started just above, so it has to come after it.
    port_ = bound->get_future().get();
  }
  ~TestServer() {
    // The flag has to be set before the join, which waits for listenAndServe to return.
    stop_->store(true);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Also held by the options copied into the thread, so the flag stays valid for whoever still
  // looks at it.
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  std::future<std::string> result_;
  int port_ = 0;
};

// A plain TCP client that sends exactly what a test gives it.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal gtest assertion cannot be used in a constructor, so a failed connect is recorded as
    // a plain failure and the test runs on.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect failed";
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends all of `data`, going round again when the kernel takes just a part. False means the
  // connection broke on the way; tests where the server may close early ignore that and judge by
  // the reply.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would kill the test program.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  std::string readUntilClose(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    return readWhile(timeout, closed, [](const std::string&) { return true; });
  }
  // Reads until `text` has arrived (or close / timeout).
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout = 5000ms) {
    return readWhile(timeout, nullptr, [&](const std::string& got) { return got.find(text) == std::string::npos; });
  }
  int fd() const { return fd_; }

 private:
  // Asks `more` before each read, passing everything received so far. The result can run past the
  // text a caller waits for, since a read takes whatever has arrived. `closed` becomes true on end
  // of stream or a receive error such as a reset, and stays false on a timeout or when `more` ends
  // the loop.
  template <class More>
  std::string readWhile(std::chrono::milliseconds timeout, bool* closed, More more) {
    std::string got;
    // One deadline for the whole call, so a peer that trickles bytes cannot stretch it.
    auto until = Clock::now() + timeout;
    if (closed) *closed = false;
    while (more(got)) {
      // The cast drops fractions: with 0.6 ms left this is 0 and the loop ends, so poll is not
      // called with a zero or negative wait. A negative one would wait without limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  int fd_ = -1;
};

// What a handler saw of a request body, shared with the test.
struct BodyLog {
  // Guards body, error and finished.
  std::mutex mu;
  std::string body;
  std::string error;
  bool finished = false;
  // Set once the fields above are written. A promise can be set once and gives out its future
  // once, so a log serves a single request.
  std::promise<void> done;
};

// Reads the body to its end or first error, stores the outcome in the log, signals `done`, and
// then replies "ok" or "failed". Signalling before the reply lets a waiting test go on even if the
// reply cannot be delivered.
Handler recordBody(std::shared_ptr<BodyLog> log) {
  return [log](Request& req, ResponseWriter& w) {
    std::string body, err;
    char buf[4096];
    for (;;) {
      auto n = req.readBody(buf, sizeof buf);
      if (!n.ok()) {
        err = n.error().message();
        break;
      }
      // Zero bytes without an error mark the end of the body.
      if (*n == 0) break;
      body.append(buf, *n);
    }
    {
      // The lock ends with this block, before `done` is set, so a test woken by it does not run
      // into a held mutex.
      std::lock_guard<std::mutex> lock(log->mu);
      log->body = body;
      log->error = err;
      log->finished = true;
    }
    log->done.set_value();
    (void)w.write(err.empty() ? "ok" : "failed");
  };
}

// Answers without touching the request body, which the tests on unread bodies rely on. The echoed
// path shows which request a reply belongs to.
Handler hello() {
  return [](Request& req, ResponseWriter& w) { (void)w.write("hello " + req.path()); };
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(hello());
  RawConn c(server.port());
  // Both requests go out in one piece, so the server has to keep the bytes it read beyond the
  // first one. The second target also shows that path() is percent-decoded and comes without the
  // query: "/two%20x?q=1" becomes "/two x".
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two%20x?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.readUntil("hello /two x");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  // "hello /one" is 10 bytes and "hello /two x" is 12, so this matches the first reply.
  EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Date: "), std::string::npos) << got;
  EXPECT_NE(got.find("hello /one"), std::string::npos) << got;
  // Still open for a third one.
  c.send("GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  got = c.readUntilClose(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("hello /three"), std::string::npos) << got;
}

TEST(Server, Http10ClosesUnlessKeepAliveAsked) {
  TestServer server(hello());
  {
    RawConn c(server.port());
    c.send("GET /a HTTP/1.0\r\n\r\n");
    bool closed = false;
    std::string got = c.readUntilClose(3000ms, &closed);
    EXPECT_TRUE(closed);
    // rfind with position 0 can match at the very start only, so this is a "starts with" check;
    // the same form is used for status lines throughout.
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("hello /a"), std::string::npos);
  }
  {
    RawConn c(server.port());
    c.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string got = c.readUntil("hello /a");
    EXPECT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos) << got;
    // Keep-alive has to be asked for with each HTTP/1.0 request; this one does not ask, so it is
    // the last on the connection.
    c.send("GET /b HTTP/1.0\r\n\r\n");
    got = c.readUntilClose(3000ms);
    EXPECT_NE(got.find("hello /b"), std::string::npos) << got;
  }
}

TEST(Server, HeadSendsHeadersOnly) {
  TestServer server(hello());
  RawConn c(server.port());
  // The GET behind the HEAD acts as a marker: once its body is here, everything sent for the HEAD
  // has arrived too. A body after the HEAD reply would be taken by a client for the start of the
  // next reply.
  c.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.readUntil("hello /g");
  EXPECT_EQ(got.find("hello /h"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 8\r\n"), std::string::npos) << got;
}

TEST(Server, EmptyHandlerGives200WithEmptyBody) {
  // The handler neither writes nor sets a status, so the server has to produce the whole header
  // after it returns.
  TestServer server([](Request&, ResponseWriter&) {});
  RawConn c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.readUntilClose(3000ms);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << got;
}

TEST(Server, HeaderValuesCannotSplitTheReply) {
  TestServer server([](Request& req, ResponseWriter& w) {
    w.headers().set("X-Echo", req.query("v"));
    w.writeHeader(204);
  });
  RawConn c(server.port());
  // Decoded, `v` is "a", CR, LF, "Set-Cookie: x=1", with the plus read as a space. Written out as
  // it is, it would start a header line of its own. CR and LF each become a space, hence the two
  // spaces in the expected X-Echo line.
  c.send("GET /?v=a%0D%0ASet-Cookie:+x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.readUntilClose(3000ms);
  EXPECT_NE(got.find("X-Echo: a  Set-Cookie: x=1\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\r\nSet-Cookie"), std::string::npos) << got;
}

TEST(Server, GarbageGets400AndClose) {
  TestServer server(hello());
  // Each case needs a connection of its own, because the server closes after the 400. The byte
  // string is given its length of 8 explicitly.
  for (std::string garbage : {std::string("this is not http\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
                              std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"),
                              std::string("GET / HTTP/1.1\r\n\r\n"),  // no Host
                              std::string("\x01\x02\x03\xff\r\n\r\n", 8),
                              // Framing that could hide a second request in the body.
                              std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef"),
                              std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                          "Content-Length: 5\r\n\r\n0\r\n\r\n"),
                              std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n")}) {
    RawConn c(server.port());
    c.send(garbage);
    bool closed = false;
    std::string got = c.readUntilClose(3000ms, &closed);
    // The status line says HTTP/1.1 whatever the request claimed, as in the HTTP/9.9 case.
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << garbage << " -> " << got;
    EXPECT_TRUE(closed) << garbage;
  }
  // And the server still serves.
  RawConn c(server.port());
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readUntil("hello /ok").find("hello /ok"), std::string::npos);
}

TEST(Server, UnknownCodingsAndExpectationsAreRefused) {
  TestServer server(hello());
  {
    RawConn c(server.port());
    // With a coding it does not know, the server cannot tell where the body ends, so the bytes
    // that follow may not be read as a request. Had they been, hello() would have echoed
    // "/smuggled".
    c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.readUntilClose(3000ms);
    EXPECT_EQ(got.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
  }
  {
    RawConn c(server.port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\nContent-Length: 1\r\n\r\nx");
    std::string got = c.readUntilClose(3000ms);
    EXPECT_EQ(got.rfind("HTTP/1.1 417 Expectation Failed\r\n", 0), 0u) << got;
  }
}

TEST(Server, HeaderOverOneMebibyteGets431) {
  TestServer server(hello());
  {
    RawConn c(server.port());
    // 2 << 20 is 2 MiB, twice the limit, so the server can refuse long before the header ends.
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
    c.send(req);
    bool closed = false;
    std::string got = c.readUntilClose(5000ms, &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  {
    // Just under the limit is fine.
    RawConn c(server.port());
    // 1000 * 1024 is 1,024,000 bytes, which leaves 24,576 below 1 MiB for the request line and the
    // other fields.
    c.send("GET /big HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000 * 1024, 'a') + "\r\n\r\n");
    EXPECT_NE(c.readUntil("hello /big").find("hello /big"), std::string::npos);
  }
}

TEST(Server, BodiesStreamInFullWithLengthOrChunks) {
  auto log = std::make_shared<BodyLog>();
  TestServer server(recordBody(log));
  RawConn c(server.port());
  c.send("POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  // The search is case-sensitive, so the "OK" of the status line does not end it.
  std::string got = c.readUntil("ok");
  ASSERT_EQ(log->done.get_future().wait_for(5s), std::future_status::ready);
  // Reading without the mutex works here because the handler stores the fields before it sets
  // `done`, and the wait on the future synchronises with that.
  EXPECT_EQ(log->body, "hello world");
  EXPECT_EQ(log->error, "");
  EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
}

TEST(Server, TruncatedBodiesAreErrors) {
  // In order: 11 of 100 declared bytes, a complete chunk without the closing zero chunk, and a
  // chunk cut after 3 of its 5 bytes.
  const std::string cases[] = {
      "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part",
      "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
  };
  for (const auto& req : cases) {
    SCOPED_TRACE(req);
    auto log = std::make_shared<BodyLog>();
    // A new log and server for each case, as a log can be signalled once.
    TestServer server(recordBody(log));
    {
      RawConn c(server.port());
      // Afterwards just the sending side is shut down: the server sees the end of the stream while
      // the socket itself stays open until the handler has reported.
      c.send(req);
      ::shutdown(c.fd(), SHUT_WR);
      ASSERT_EQ(log->done.get_future().wait_for(5s), std::future_status::ready);
    }
    std::lock_guard<std::mutex> lock(log->mu);
    EXPECT_EQ(log->error, "unexpected EOF");
  }
}

// Replies "<path>=<body>" for every request, or "<path>!<error>" when the
// body could not be read; reads the body in pieces of `piece` bytes.
Handler echoBody(size_t piece = 4096) {
  // `piece` caps a single readBody call and `got` joins the pieces. The closing semicolon lets a
  // test wait for a complete reply even when the body is empty, as in "/next=;".
  return [piece](Request& req, ResponseWriter& w) {
    std::string body(piece, '\0'), got;
    for (;;) {
      auto n = req.readBody(body.data(), body.size());
      if (!n.ok()) {
        (void)w.write(req.path() + "!" + n.error().message() + ";");
        return;
      }
      if (*n == 0) break;
      got.append(body.data(), *n);
    }
    (void)w.write(req.path() + "=" + got + ";");
  };
}

TEST(Server, ChunkFramingIsReadAndTheNextRequestFollows) {
  struct Case {
    const char* name;
    std::string body;  // what follows the request header
    std::string expect;
  };
  const std::string chunked = "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"extensions are ignored", "5;name=value\r\nhello\r\n1;x\r\n!\r\n0\r\n\r\n", "/u=hello!;"},
      {"extensions with blanks and quoted values", "5 ; a = b ;q=\"x \\\" y\";t\t=\t\"\"\r\nhello\r\n0;last\r\n\r\n",
       "/u=hello;"},
      {"trailer fields are dropped", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "/u=abc;"},
      {"upper and lower case sizes", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n", "/u=0123456789abcdefghijk;"},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "/u=hello;"},
  };
  for (bool byteByByte : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", sent byte by byte" : ""));
      TestServer server(echoBody());
      RawConn conn(server.port());
      std::string all = chunked + c.body + next;
      if (byteByByte) {
        for (char ch : all) {
          conn.send(std::string_view(&ch, 1));
          std::this_thread::sleep_for(200us);
        }
      } else {
        conn.send(all);
      }
      std::string got = conn.readUntil("/next=;");
      EXPECT_NE(got.find(c.expect), std::string::npos) << got;
      EXPECT_NE(got.find("/next=;"), std::string::npos) << got;
    }
  }
  // A body of known length, with the next request in the same packet.
  TestServer server(echoBody());
  RawConn conn(server.port());
  conn.send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + next);
  std::string got = conn.readUntil("/next=;");
  EXPECT_NE(got.find("/u=hello;"), std::string::npos) << got;
  EXPECT_NE(got.find("/next=;"), std::string::npos) << got;
}

TEST(Server, MalformedChunkFramingFailsTheBodyAndTheConnection) {
  const std::string chunked = "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"size not hex", "zz\r\nhello\r\n0\r\n\r\n"},
      {"empty size line", "\r\nhello\r\n0\r\n\r\n"},
      {"size beyond 64 bits", "10000000000000000\r\nx\r\n0\r\n\r\n"},
      {"size line without CR", "5\nhello\r\n0\r\n\r\n"},
      {"data longer than its size", "5\r\nhelloXX\r\n0\r\n\r\n"},
      {"size line without end", std::string(8192, '1')},
      // Chunk extensions to the grammar only.
      {"blank after the size without an extension", "5 \r\nhello\r\n0\r\n\r\n"},
      {"extension without a name", "5;=v\r\nhello\r\n0\r\n\r\n"},
      {"extension value missing", "5;a=\r\nhello\r\n0\r\n\r\n"},
      {"extension name not a token", "5;a b\r\nhello\r\n0\r\n\r\n"},
      {"quoted value not closed", "5;a=\"x\r\nhello\r\n0\r\n\r\n"},
      {"control byte in a quoted value", std::string("5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n")},
      {"bare CR inside the size line", "5\r;x\r\nhello\r\n0\r\n\r\n"},
      // Trailer fields as field lines only.
      {"trailer without a colon", "3\r\nabc\r\n0\r\nX-Sum 1\r\n\r\n"},
      {"trailer with a blank before the colon", "3\r\nabc\r\n0\r\nX-Sum : 1\r\n\r\n"},
      {"trailer folded onto the one before", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n more\r\n\r\n"},
      {"trailer with a control byte", std::string("3\r\nabc\r\n0\r\nX-Sum: a\x01b\r\n\r\n")},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    TestServer server(echoBody());
    RawConn conn(server.port());
    conn.send(chunked + body + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string got = conn.readUntilClose(5000ms, &closed);
    EXPECT_NE(got.find("/u!malformed chunked encoding;"), std::string::npos) << got;
    EXPECT_EQ(got.find("/next"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
}

TEST(Server, LargeBodiesArriveExactInLargeReads) {
  // Pseudo-random bytes, so that a piece delivered twice, dropped or out of
  // order shows; sent with a length and in chunks of 2 MiB (as floesend
  // frames its stream), read in pieces larger than the socket delivers.
  std::string data(9 << 20, '\0');
  // A fixed seed gives the same bytes on each run. The top byte is taken because the low bits of
  // such a generator repeat after a short period.
  uint32_t x = 12345;
  for (auto& ch : data) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    auto got = std::make_shared<std::promise<std::string>>();
    TestServer server([got](Request& req, ResponseWriter& w) {
      std::string body, buf(4 << 20, '\0');
      for (;;) {
        auto n = req.readBody(buf.data(), buf.size());
        // An error ends the loop like a normal end does; the shortened body then fails the
        // comparisons below.
        if (!n.ok() || *n == 0) break;
        body.append(buf.data(), *n);
      }
      got->set_value(body);
      (void)w.write("ok");
    });
    RawConn conn(server.port());
    // Sending has its own thread because send blocks when the server stops reading; this thread
    // can then give up waiting after its 10 seconds.
    std::thread sender([&] {
      if (!chunked) {
        conn.send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
        conn.send(data);
        return;
      }
      conn.send("POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t off = 0; off < data.size(); off += 2 << 20) {
        // 9 MiB make four chunks of 2 MiB and a last one of 1 MiB, with size lines "200000" and
        // "100000".
        size_t n = std::min<size_t>(2 << 20, data.size() - off);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        conn.send(size);
        conn.send(std::string_view(data).substr(off, n));
        conn.send("\r\n");
      }
      conn.send("0\r\n\r\n");
    });
    auto f = got->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    std::string body = f.get();
    // The sender uses `conn`, `data` and `chunked` by reference, so it has to end before this pass
    // does.
    sender.join();
    EXPECT_EQ(body.size(), data.size());
    // Compared as a bool so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(body == data);
    EXPECT_NE(conn.readUntil("ok").find("ok"), std::string::npos);
  }
}

TEST(Server, ReadTimeoutEndsASlowBody) {
  auto log = std::make_shared<BodyLog>();
  ServerOptions opts;
  opts.readTimeout = 300ms;
  TestServer server(recordBody(log), opts);
  RawConn c(server.port());
  auto start = Clock::now();
  // 4 of 100 bytes, after which the connection stays open and silent. The error therefore has to
  // be the timeout and not "unexpected EOF".
  c.send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nsome");
  ASSERT_EQ(log->done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log->error, "i/o timeout");
  EXPECT_LT(Clock::now() - start, 3s);
}

// A body that is no long transfer must be in by the body deadline, however
// long the read timeout; one that has started a long transfer may trickle.
TEST(Server, BodyDeadlineEndsASlowSmallBody) {
  for (bool longTransfer : {false, true}) {
    SCOPED_TRACE(longTransfer ? "long transfer" : "small body");
    auto log = std::make_shared<BodyLog>();
    ServerOptions opts;
    opts.bodyTimeout = 400ms;
    opts.stallTimeout = 2s;
    Handler record = recordBody(log);
    TestServer server(
        [record, longTransfer](Request& req, ResponseWriter& w) {
          if (longTransfer) req.startLongTransfer();
          record(req, w);
        },
        opts);
    RawConn c(server.port());
    c.send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\na");
    for (char ch : std::string("bcd")) {
      std::this_thread::sleep_for(300ms);
      c.send(std::string_view(&ch, 1));
    }
    ASSERT_EQ(log->done.get_future().wait_for(5s), std::future_status::ready);
    if (longTransfer) {
      EXPECT_EQ(log->error, "");
      EXPECT_EQ(log->body, "abcd");
    } else {
      // The read timeout is the default half hour: only the body deadline
      // ends the body this soon.
      EXPECT_EQ(log->error, "i/o timeout");
    }
  }
}

TEST(Server, ReadTimeoutEndsASlowHeader) {
  ServerOptions opts;
  opts.readTimeout = 300ms;
  TestServer server(hello(), opts);
  RawConn c(server.port());
  auto start = Clock::now();
  // The empty line that ends a header is left out, so no handler runs. Whatever the server may
  // send before closing is not looked at.
  c.send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  bool closed = false;
  c.readUntilClose(5000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(Server, IdleTimeoutClosesKeptAliveConnection) {
  ServerOptions opts;
  opts.idleTimeout = 300ms;
  TestServer server(hello(), opts);
  RawConn c(server.port());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // Takes the reply off the connection first, so that the time measured below is idle time.
  c.readUntil("hello /a");
  auto start = Clock::now();
  bool closed = false;
  c.readUntilClose(5000ms, &closed);
  EXPECT_TRUE(closed);
  auto took = Clock::now() - start;
  // A little under the 300 ms set, since the server can start its idle clock before this thread
  // has seen the reply and started its own.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(Server, WriteTimeoutEndsAReplyTheClientDoesNotRead) {
  auto result = std::make_shared<std::promise<std::string>>();
  ServerOptions opts;
  opts.writeTimeout = 300ms;
  TestServer server(
      [result](Request&, ResponseWriter& w) {
        std::string chunk(1 << 20, 'z');
        std::string err;
        // Stops at 1000 MiB even if no write fails; `err` is then empty and the check below fails
        // instead of the test hanging.
        for (int i = 0; i < 1000 && err.empty(); ++i) {
          Status st = w.write(chunk);
          if (!st.ok()) err = st.error().message();
        }
        result->set_value(err);
      },
      opts);
  RawConn c(server.port());
  // With a small receive buffer and no reads the client soon takes no more, the server's send
  // buffer fills up, and a write has to wait until the timeout.
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto start = Clock::now();
  c.send("GET /dl HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = result->get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get().find("i/o timeout"), std::string::npos);
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(Server, ASlowConnectionDoesNotHoldUpAnother) {
  TestServer server(hello());
  RawConn slow(server.port());
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");  // and then nothing
  RawConn idle(server.port());                 // sends nothing at all
  // Connects last, so a server that handled connections one after the other would be stuck on the
  // two before it.
  RawConn fast(server.port());
  auto start = Clock::now();
  fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(fast.readUntil("hello /fast", 3000ms).find("hello /fast"), std::string::npos);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Server, UnreadBodyIsSkippedOrCostsTheConnection) {
  TestServer server(hello());
  {
    // A small unread body is skipped; the next request on the connection works.
    RawConn c(server.port());
    // "GET /b" follows the fifth body byte directly, so exactly 5 bytes have to be skipped for it
    // to be understood.
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcdeGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readUntil("hello /b").find("hello /b"), std::string::npos);
  }
  {
    // A large one that is not coming is not waited for: the reply says close.
    RawConn c(server.port());
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nabc");
    // The reply has to arrive although 99,999,997 of the declared bytes never do.
    std::string got = c.readUntil("hello /a", 3000ms);
    EXPECT_NE(got.find("hello /a"), std::string::npos);
  }
}

TEST(Server, StreamedReplyIsChunked) {
  TestServer server([](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "application/octet-stream");
    std::string block(100000, 'q');
    for (int i = 0; i < 30; ++i) {
      if (!w.write(block).ok()) return;
    }
  });
  RawConn c(server.port());
  // With "Connection: close" the end of the stream marks the end of the reply, so all of it can be
  // read without decoding chunks on the way.
  c.send("GET /dl HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string got = c.readUntilClose(5000ms, &closed);
  EXPECT_TRUE(closed);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string head = got.substr(0, end);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // Decode the chunks.
  std::string body;
  size_t pos = end + 4;
  for (;;) {
    // Each round reads a hexadecimal size line and then that many bytes; a line "186a0", for
    // example, means 100000. The extra 2 skips the CR LF behind the data. Size 0 ends the loop
    // with `pos` just past its line.
    size_t eol = got.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    size_t len = std::stoul(got.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (len == 0) break;
    body += got.substr(pos, len);
    pos += len + 2;
  }
  EXPECT_EQ(body.size(), 3000000u);
  // After the zero chunk just the empty line may remain; more would be stray bytes in front of a
  // next reply.
  EXPECT_EQ(got.substr(pos), "\r\n");
}

// HTTP/1.0 has no chunked coding, so a reply of unknown length is sent raw and ends when the
// server closes.
TEST(Server, StreamedReplyToHttp10EndsWithTheConnection) {
  TestServer server([](Request&, ResponseWriter& w) {
    std::string block(100000, 'q');
    for (int i = 0; i < 3; ++i) (void)w.write(block);
  });
  RawConn c(server.port());
  c.send("GET /dl HTTP/1.0\r\n\r\n");
  bool closed = false;
  std::string got = c.readUntilClose(5000ms, &closed);
  EXPECT_TRUE(closed);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(got.substr(0, end).find("chunked"), std::string::npos);
  EXPECT_NE(got.substr(0, end).find("Connection: close"), std::string::npos);
  // What is left after the header and its 4-byte separator is 3 blocks of 100000 bytes, with no
  // framing in between.
  EXPECT_EQ(got.size() - end - 4, 300000u);
}

TEST(Server, RefusalWithoutReadingSendsNoContinueAndCloses) {
  // The handler refuses without calling readBody, so the client must not be invited to send its
  // body. The connection has to close, as the server cannot know whether the announced 1,000,000
  // bytes will still come.
  TestServer server([](Request&, ResponseWriter& w) { error(w, "Unauthorized", 401); });
  RawConn c(server.port());
  c.send("POST /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n");
  bool closed = false;
  std::string got = c.readUntilClose(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
  // error() ends its message with a newline.
  EXPECT_NE(got.find("\r\n\r\nUnauthorized\n"), std::string::npos) << got;
}

TEST(Server, DeclaredContentLengthIsKept) {
  TestServer server([](Request&, ResponseWriter& w) {
    // Two blocks of 100000 use up the declared length, so the extra "x" would be byte 200001. It
    // has to be refused: a client would take it for the start of the next reply.
    w.headers().set("Content-Length", "200000");
    std::string block(100000, 'q');
    (void)w.write(block);
    (void)w.write(block);
    EXPECT_FALSE(w.write("x").ok());  // more than declared
  });
  RawConn c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.readUntilClose(5000ms);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(got.substr(0, end).find("Content-Length: 200000"), std::string::npos);
  EXPECT_EQ(got.substr(0, end).find("chunked"), std::string::npos);
  EXPECT_EQ(got.size() - end - 4, 200000u);
}

// Returning the full size tells curl that everything was consumed; a different count would make
// the transfer fail. Without a callback curl would print the reply to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

TEST(Server, CurlGetsTheContinueAndSendsItsBody) {
  auto log = std::make_shared<BodyLog>();
  TestServer server(recordBody(log));
  std::string body(3 << 20, 'b');
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string url = server.url("/upload-stream/c1");
  curl_slist* headers = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // curl keeps the pointer and does not copy, so `body` has to live until the transfer is over.
  // The size is passed separately, so curl does not look for a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Without the interim answer curl would send after this long anyway.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  auto start = Clock::now();
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The list is used during the transfer and may be freed only after it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK);
  EXPECT_EQ(status, 200);
  // Well below the 10 s after which curl would send unasked, so passing shows that the server did
  // send its 100 Continue.
  EXPECT_LT(Clock::now() - start, 5s);
  std::lock_guard<std::mutex> lock(log->mu);
  EXPECT_EQ(log->body.size(), body.size());
  EXPECT_EQ(log->error, "");
}

TEST(Server, CurlChunkedUploadAndKeepAlive) {
  auto log = std::make_shared<BodyLog>();
  TestServer server(recordBody(log));
  CURL* curl = curl_easy_init();
  std::string url = server.url("/up");
  std::string body(200000, 'c');
  // The read callback's position in the body; it must outlive curl_easy_perform.
  struct Src {
    std::string* body;
    size_t pos = 0;
  } src{&body};
  // No size is given to curl, and this header makes it frame the upload in chunks.
  curl_slist* headers = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The plus turns the lambda into a plain function pointer, which a variadic call like this
  // needs.
  curl_easy_setopt(
      curl, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
        auto* s = static_cast<Src*>(p);
        // At most 7000 bytes a call, so the upload comes in many pieces: 28 full ones and a last
        // one of 4000 if curl's buffer has room for them. After that `k` is 0, which tells curl
        // the body is complete.
        size_t k = std::min(size * n, std::min<size_t>(7000, s->body->size() - s->pos));
        std::memcpy(buf, s->body->data() + s->pos, k);
        s->pos += k;
        return k;
      });
  curl_easy_setopt(curl, CURLOPT_READDATA, &src);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 200);
  std::lock_guard<std::mutex> lock(log->mu);
  EXPECT_EQ(log->body, body);
}

TEST(Server, ListenErrorsReadLikeTheUsualOnes) {
  TestServer busy(hello());
  ServerOptions opts;
  // `busy` holds this port until the test ends, so the bind has to fail. The calls to
  // listenAndServe run on the test's own thread and are expected to return an error at once.
  opts.port = std::to_string(busy.port());
  Status st = listenAndServe(opts, hello());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "listen tcp :" + opts.port + ": bind: address already in use");

  // Numeric but above 65535, the highest port there is.
  opts.port = "99999";
  st = listenAndServe(opts, hello());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "listen tcp: address 99999: invalid port");

  // Not a number, so it is looked up as a service name, and the message reports that lookup.
  opts.port = "no-such-port-name";
  st = listenAndServe(opts, hello());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "listen tcp: lookup tcp/no-such-port-name: unknown port");
}

TEST(Server, AThrowingHandlerCostsOnlyItsConnection) {
  TestServer server([](Request& req, ResponseWriter& w) {
    // An exception that left a connection's thread would end the whole process, so the server has
    // to catch it and give up just this connection.
    if (req.path() == "/boom") throw std::runtime_error("boom");
    (void)w.write("fine");
  });
  {
    RawConn c(server.port());
    c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    // Just the close is checked; what the client receives before it is left open.
    c.readUntilClose(3000ms, &closed);
    EXPECT_TRUE(closed);
  }
  RawConn c(server.port());
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readUntil("fine").find("fine"), std::string::npos);
}

}  // namespace
}  // namespace floe::http
