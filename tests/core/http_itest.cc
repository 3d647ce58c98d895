#include "core/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loop.h"
#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/raw_http_server.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;
using test::LoopbackServer;
using test::RawHttpServer;
using test::respond;
using test::runUntil;

template <typename Error>
std::string failureText(const Task<HttpResponse>& task) {
  EXPECT_TRUE(runUntil([&] { return task.done(); }, 20000));
  try {
    task.result();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

// A plain listener on a free loopback port (its address in address), or -1.
int listenOnLoopback(int backlog, sockaddr_in& address) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, backlog) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  return listener;
}

std::string target(int port) { return "127.0.0.1:" + std::to_string(port); }

// A GET whose body goes piece by piece into `into`.
Task<HttpResponse> streamedGet(const std::string& url, std::string& into, HttpLimits limits = {}) {
  HttpRequest request;
  request.url = url;
  request.limits = limits;
  request.onBody = [&into](std::string_view piece) { into.append(piece); };
  return httpRequest(std::move(request));
}

int portOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return port;
}

TEST(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  LoopbackServer server;
  server.on("/health", [](SoupServerMessage* message) {
    soup_message_headers_append(soup_server_message_get_response_headers(message), "X-Probe", "yes");
    respond(message, 200, "{\"ok\":true}", "application/json");
  });
  auto response = await(httpGet(server.url("/health?x=1"), {}, {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_EQ(response.header("x-probe"), "yes");
  EXPECT_EQ(response.header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(response.header("X-Missing").has_value());
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].method, "GET");
  EXPECT_EQ(server.received()[0].headers.at("authorization"), "Bearer t");
}

TEST(HttpClientTest, PostSendsTheJsonBodyAndHeaders) {
  LoopbackServer server;
  server.on("/usage", [](SoupServerMessage* message) { respond(message, 201, "created"); });
  std::string body = "{\"tokens\":12,\"name\":\"\xC3\xA9\"}";
  auto response = await(httpPostJson(server.url("/usage"), body, {}, {{"X-Installation", "abc"}}));
  EXPECT_EQ(response.status, 201);
  ASSERT_EQ(server.received().size(), 1u);
  const auto& received = server.received()[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.body, body);
  EXPECT_EQ(received.headers.at("content-type"), "application/json");
  EXPECT_EQ(received.headers.at("x-installation"), "abc");
}

TEST(HttpClientTest, AnyMethodAndContentType) {
  LoopbackServer server;
  server.on("/item", [](SoupServerMessage* message) { respond(message, 204, ""); });
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/item");
  request.body = "a=1";
  request.contentType = "application/x-www-form-urlencoded";
  auto response = await(httpRequest(request));
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.body, "");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].method, "PUT");
  EXPECT_EQ(server.received()[0].body, "a=1");
  EXPECT_EQ(server.received()[0].headers.at("content-type"), "application/x-www-form-urlencoded");
}

TEST(HttpClientTest, NonSuccessStatusIsNotAnError) {
  LoopbackServer server;
  server.on("/teapot", [](SoupServerMessage* message) { respond(message, 418, "short and stout"); });
  server.on("/broken", [](SoupServerMessage* message) { respond(message, 503, "down"); });
  for (auto [path, status, body] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/teapot", 418, "short and stout"}, {"/broken", 503, "down"}, {"/missing", 404, ""}}) {
    auto response = await(httpGet(server.url(path)));
    EXPECT_EQ(response.status, status) << path;
    EXPECT_EQ(response.body, body) << path;
  }
}

TEST(HttpClientTest, ResponseTimeOutWhenTheHeadersNeverCome) {
  LoopbackServer server;
  server.on("/hang", [&](SoupServerMessage* message) { server.stall(message); });
  HttpLimits limits;
  limits.responseMs = 300;
  auto url = server.url("/hang");
  const gint64 begin = g_get_monotonic_time();
  EXPECT_EQ(failureText<TimeoutError>(httpGet(url, limits)),
            target(portOf(url)) + " did not send a response within 300 ms.");
  // At its own limit, not at the longer one of the phase before it (5 s).
  EXPECT_LT(g_get_monotonic_time() - begin, 4 * G_USEC_PER_SEC);
}

TEST(HttpClientTest, BodyTimeOutWhenTheBodyStalls) {
  LoopbackServer server;
  server.on("/stream", [](SoupServerMessage* message) {
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(message), SOUP_ENCODING_CHUNKED);
    // One chunk, and the body is never completed.
    soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY, "partial", 7);
  });
  HttpLimits limits;
  limits.bodyMs = 300;
  auto url = server.url("/stream");
  const gint64 begin = g_get_monotonic_time();
  EXPECT_EQ(failureText<TimeoutError>(httpGet(url, limits)),
            "The response body from " + target(portOf(url)) + " did not arrive within 300 ms.");
  EXPECT_LT(g_get_monotonic_time() - begin, 4 * G_USEC_PER_SEC);
}

TEST(HttpClientTest, ConnectTimeOutWhenNobodyAccepts) {
  // A listener with a full accept queue drops further SYNs, so connecting hangs.
  sockaddr_in address{};
  int listener = listenOnLoopback(0, address);
  ASSERT_GE(listener, 0);
  int port = ntohs(address.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  test::runFor(100);

  HttpLimits limits;
  limits.connectMs = 300;
  EXPECT_EQ(failureText<TimeoutError>(httpGet("http://127.0.0.1:" + std::to_string(port) + "/", limits)),
            "Could not connect to " + target(port) + " within 300 ms.");
  for (int filler : fillers) close(filler);
  close(listener);
}

TEST(HttpClientTest, BodyLargerThanTheCapFails) {
  LoopbackServer server;
  server.on("/sized", [](SoupServerMessage* message) { respond(message, 200, std::string(200000, 'x')); });
  server.on("/chunked", [](SoupServerMessage* message) {
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(message), SOUP_ENCODING_CHUNKED);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    std::string chunk(40000, 'y');
    for (int i = 0; i < 5; ++i) soup_message_body_append(body, SOUP_MEMORY_COPY, chunk.data(), chunk.size());
    soup_message_body_complete(body);
  });
  HttpLimits limits;
  limits.maxBodyBytes = 100000;
  for (const char* path : {"/sized", "/chunked"}) {
    auto url = server.url(path);
    EXPECT_EQ(failureText<AppError>(httpGet(url, limits)),
              "The response from " + target(portOf(url)) + " is larger than 100000 bytes.")
        << path;
    std::string streamed;
    EXPECT_EQ(failureText<AppError>(streamedGet(url, streamed, limits)),
              "The response from " + target(portOf(url)) + " is larger than 100000 bytes.")
        << path;
  }
  // Exactly at the cap is fine, with or without a declared length.
  limits.maxBodyBytes = 200000;
  for (const char* path : {"/sized", "/chunked"}) {
    EXPECT_EQ(await(httpGet(server.url(path), limits)).body.size(), 200000u) << path;
  }
}

// Bodies are read in place, in pieces that grow with them, or handed over
// piece by piece and not kept: every byte comes in order, with or without an
// announced length, and a kept-alive connection is free for the next request
// once a large body was read.
TEST(HttpClientTest, ALargeBodyArrivesByteForByteAndLeavesItsConnectionReusable) {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 4093) % 251);
  LoopbackServer server;
  server.on("/sized", [&](SoupServerMessage* message) { respond(message, 200, bytes); });
  server.on("/chunked", [&](SoupServerMessage* message) {
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(message), SOUP_ENCODING_CHUNKED);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1) {
      piece = std::min(piece, bytes.size() - at);
      soup_message_body_append(body, SOUP_MEMORY_COPY, bytes.data() + at, piece);
    }
    soup_message_body_complete(body);
  });
  for (const char* path : {"/sized", "/chunked"}) {
    HttpResponse response = await(httpGet(server.url(path)), 20000);
    EXPECT_EQ(response.body.size(), bytes.size()) << path;
    EXPECT_TRUE(response.body == bytes) << path;
    std::string streamed;
    EXPECT_TRUE(await(streamedGet(server.url(path), streamed), 20000).body.empty()) << path;
    EXPECT_TRUE(streamed == bytes) << path;
  }

  RawHttpServer kept(RawHttpServer::Mode::keepAlive, bytes);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(await(httpGet(kept.url("/again")), 20000).body == bytes) << i;
  std::string streamed;
  await(streamedGet(kept.url("/streamed"), streamed), 20000);
  EXPECT_TRUE(streamed == bytes);
  EXPECT_EQ(kept.connections(), 1);
}

// A body that arrives faster than it is read is taken in as it is there, but
// the loop still turns between a megabyte or so of it and the next.
TEST(HttpClientTest, ABodyThatKeepsComingStillLetsTheLoopTurn) {
  const std::string bytes(8 * 1024 * 1024, 'q');
  RawHttpServer server(RawHttpServer::Mode::keepAlive, bytes);
  struct Turns {
    std::size_t received = 0;
    std::size_t sinceTurn = 0;
    std::size_t mostSinceTurn = 0;
    guint asked = 0;  // a source that runs at the next turn, at the priority the reads have
  } turns;
  HttpRequest request;
  request.url = server.url("/fast");
  request.onBody = [&turns](std::string_view piece) {
    turns.received += piece.size();
    turns.sinceTurn += piece.size();
    turns.mostSinceTurn = std::max(turns.mostSinceTurn, turns.sinceTurn);
    if (turns.asked) return;
    turns.asked = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto* seen = static_cast<Turns*>(data);
          seen->asked = 0;
          seen->sinceTurn = 0;
          return G_SOURCE_REMOVE;
        },
        &turns, nullptr);
  };
  await(httpRequest(std::move(request)), 20000);
  if (turns.asked) g_source_remove(turns.asked);
  EXPECT_EQ(turns.received, bytes.size());
  EXPECT_GT(turns.mostSinceTurn, 0u);
  EXPECT_LE(turns.mostSinceTurn, 1024u * 1024 + 256 * 1024);
}

// A peer that announces more than it sends and closes gives an error, never
// the short body as a success.
TEST(HttpClientTest, ABodyCutShortOfItsAnnouncedLengthFails) {
  sockaddr_in address{};
  int listener = listenOnLoopback(4, address);
  ASSERT_GE(listener, 0);
  const int port = ntohs(address.sin_port);
  std::thread peer([listener] {
    int client = accept(listener, nullptr, nullptr);
    if (client < 0) return;
    char request[4096];
    (void)recv(client, request, sizeof request, 0);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'z');
    (void)send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(client);
  });
  const std::string text = failureText<AppError>(httpGet("http://127.0.0.1:" + std::to_string(port) + "/short"));
  peer.join();
  close(listener);
  EXPECT_EQ(text.rfind("Could not read the response from " + target(port) + ": ", 0), 0u) << text;
}

TEST(HttpClientTest, RefusedConnectionAndBadUrlsAreErrors) {
  int port = test::freeLoopbackPort();  // nothing listens there now

  std::string text = failureText<AppError>(httpGet("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(text.rfind("The request to " + target(port) + " failed: ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '.');

  for (const char* url : {"", "not a url", "ftp://127.0.0.1/file", "http:///path"}) {
    EXPECT_EQ(failureText<AppError>(httpGet(url)), "The address is not a valid http or https URL.") << url;
  }
}

TEST(HttpClientTest, LoopbackRequestsBypassTheProxy) {
  LoopbackServer proxy;
  proxy.on("/", [](SoupServerMessage* message) { respond(message, 200, "via proxy"); });
  LoopbackServer server;
  server.on("/direct", [](SoupServerMessage* message) { respond(message, 200, "direct"); });
  test::ScopedEnv httpProxy("http_proxy", proxy.url("/").c_str());
  test::ScopedEnv noProxy("no_proxy", nullptr);
  test::ScopedEnv noProxyUpper("NO_PROXY", nullptr);

  for (auto host : {"127.0.0.1", "localhost"}) {
    std::string url = server.url("/direct");
    url.replace(url.find("127.0.0.1"), 9, host);
    EXPECT_EQ(await(httpGet(url)).body, "direct") << host;
  }
  EXPECT_TRUE(proxy.received().empty());

  // Only meaningful where the system resolver honours http_proxy.
  auto other = httpGet("http://harbright-proxy-check.invalid/", HttpLimits{2000, 2000, 2000, 1024});
  runUntil([&] { return other.done(); });
  if (proxy.received().empty()) GTEST_SKIP() << "the proxy resolver here ignores http_proxy";
  EXPECT_EQ(other.result().body, "via proxy");
}

// A connection that the server closes as the client reuses it: the GET is
// answered on a fresh connection.
TEST(HttpKeepAliveTest, AConnectionClosedByTheServerAtReuseGivesTheAnswerOnAFreshOne) {
  RawHttpServer server(RawHttpServer::Mode::closeOnReuse, "second");
  EXPECT_EQ(await(httpGet(server.url("/one"))).body, "second");
  auto response = await(httpGet(server.url("/two")), 5000);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "second");
  EXPECT_EQ(server.connections(), 2);
}

// The loop is kept busy past the shared session's idle limit between two
// requests (a long synchronous step): libsoup's idle timer would then close
// the connection that the next request was just written on, and libsoup
// would never report that request again.  The request goes out on a fresh
// connection instead and gets its answer, whatever its method.
TEST(HttpKeepAliveTest, ARequestAfterTheLoopWasBusyPastTheIdleLimitGetsItsAnswer) {
  setHttpIdleTimeoutSeconds(1);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    RawHttpServer server(RawHttpServer::Mode::keepAlive, "fresh");
    EXPECT_EQ(await(httpGet(server.url("/first"))).body, "fresh");
    HttpRequest request;
    request.method = method;
    request.url = server.url("/second");
    request.limits = {5000, 5000, 5000, 1024};
    // The synchronous step and then the request, in one turn of the loop, as
    // a coroutine does them: nothing on the loop runs meanwhile.
    Task<HttpResponse> second;
    auto step = [&] {
      g_usleep(1500 * 1000);
      second = httpRequest(request);
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
          (*static_cast<decltype(step)*>(data))();
          return G_SOURCE_REMOVE;
        },
        &step, nullptr);
    ASSERT_TRUE(runUntil([&] { return second.valid(); }, 4000));
    ASSERT_TRUE(runUntil([&] { return second.done(); }, 4000)) << "never settled";
    EXPECT_EQ(second.result().status, 200);
    EXPECT_EQ(second.result().body, std::string(method) == "GET" ? "fresh" : "");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests().back(), std::string(method) + " /second HTTP/1.1");
  }
  setHttpIdleTimeoutSeconds(20);
}

// A server that accepts and reads but never answers: the request fails when
// its response limit passes, whether the connection is new or reused.
TEST(HttpKeepAliveTest, AServerThatNeverAnswersFailsAtTheResponseLimit) {
  RawHttpServer server(RawHttpServer::Mode::silent);
  HttpLimits limits;
  limits.responseMs = 300;
  auto url = server.url("/hang");
  const gint64 begin = g_get_monotonic_time();
  EXPECT_EQ(failureText<TimeoutError>(httpGet(url, limits)),
            target(portOf(url)) + " did not send a response within 300 ms.");
  EXPECT_LT(g_get_monotonic_time() - begin, 2 * G_USEC_PER_SEC);
}

TEST(HttpClientTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.45.6.7", true},
                                         {"::1", true},
                                         {"[::1]", true},
                                         {"localhost", true},
                                         {"LocalHost", true},
                                         {"128.0.0.1", false},
                                         {"10.0.0.1", false},
                                         {"::2", false},
                                         {"example.com", false},
                                         {"localhost.example.com", false},
                                         {"", false}}) {
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
