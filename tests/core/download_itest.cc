/*
 * Drives downloadToFile against a local release server and checks both the returned result and
 * what is left on disk. A test sets the routes, builds a request through the fixture and awaits
 * the task. A success must leave the full body at the target path, and a failure must leave
 * nothing there. Redirects are followed only while the next address is acceptable.
 */
#include "core/http/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/archive_builder.h"
#include "support/loop.h"
#include "support/release_server.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

class DownloadTest : public ::testing::Test {
 protected:
  DownloadRequest request(const std::string& path, const std::string& file = "out.bin") {
    DownloadRequest r;
    r.url = server.base() + path;
    r.targetPath = scratch.file(file);
    r.headers = {{"user-agent", "Harbright"}};
    r.description = "tunnel-client";
    return r;
  }
  // Uses lstat, so even a dangling symbolic link left at the target would count as existing.
  bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }

  // Must stay declared before the server, which takes its path on construction; destruction runs
  // in reverse, so the directory outlives the server.
  test::TempDir scratch;
  test::ReleaseServer server{scratch.path()};
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheFileWithItsSha256AndSendsTheHeaders) {
  // 3 MiB plus 17 bytes is 3145745, an odd length that cannot be a whole number of even-sized
  // buffers, so the last piece is a partial one.
  std::string body(3 * 1024 * 1024 + 17, 'x');
  // Changes one byte in every 4099, so pieces that were lost, repeated or swapped would show up in
  // the comparison and the hash.
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>(i % 251);
  test::writeFile(scratch.file("asset.bin"), body);
  server.setRoutes({{"/asset", {{"bodyFile", scratch.file("asset.bin")}}}});

  DownloadResult result = test::await(downloadToFile(request("/asset")));
  EXPECT_EQ(result.bytes, body.size());
  EXPECT_EQ(result.sha256, test::sha256OfFile(scratch.file("asset.bin")));
  EXPECT_EQ(test::readFile(scratch.file("out.bin")), body);
  struct stat info {};
  ASSERT_EQ(::stat(scratch.file("out.bin").c_str(), &info), 0);
  // The finished file is readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "Harbright");
}

TEST_F(DownloadTest, FollowsRedirectsOnlyToAcceptedAddresses) {
  server.setRoutes({{"/first", {{"location", "/second"}}},
                    {"/second", {{"status", 307}, {"location", server.base() + "/final"}}},
                    {"/final", {{"body", "payload"}}},
                    {"/outside", {{"location", "http://example.invalid/x.zip"}}}});
  DownloadResult result = test::await(downloadToFile(request("/first")));
  EXPECT_EQ(test::readFile(scratch.file("out.bin")), "payload");
  // Seven is the length of "payload": bytes counts the final body, not anything sent along with
  // the redirects.
  EXPECT_EQ(result.bytes, 7u);

  try {
    test::await(downloadToFile(request("/outside", "refused.bin")));
    FAIL() << "a redirect to plain http on another host was followed";
  } catch (const AppError& error) {
    // The .invalid host cannot be resolved, so a failed lookup would throw too; the message text
    // shows that the address itself was refused.
    EXPECT_NE(std::string(error.what()).find("not HTTPS"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(exists(scratch.file("refused.bin")));
  EXPECT_FALSE(isAcceptedDownloadUrl("http://example.com/a.zip"));
  EXPECT_FALSE(isAcceptedDownloadUrl("file:///etc/passwd"));
  // The scheme decides together with the host: plain http is refused for example.com above but
  // accepted for the loopback address below.
  EXPECT_TRUE(isAcceptedDownloadUrl("https://example.com/a.zip"));
  EXPECT_TRUE(isAcceptedDownloadUrl("http://127.0.0.1:9/a.zip"));
}

TEST_F(DownloadTest, FailuresLeaveNoFileBehind) {
  std::string big(200000, 'b');
  server.setRoutes({{"/missing", {{"status", 404}, {"body", "no"}}},
                    {"/short", {{"body", big}, {"truncateAfter", 1000}}},
                    {"/announced-large", {{"body", big}}},
                    {"/streamed-large", {{"body", big}, {"omitLength", true}}}});
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/missing", "HTTP 404 while downloading tunnel-client"},
      {"/short", "tunnel-client"},
      {"/announced-large", "is larger than 100000 bytes."},
      {"/streamed-large", "is larger than 100000 bytes."},
  };
  // The two large routes must give the same message although the second omits the length, where
  // the excess can only be noticed by counting bytes as they arrive. The cases share one target
  // file, so a leftover from one would also spoil the checks after it.
  for (const auto& c : cases) {
    DownloadRequest r = request(c.path);
    r.limits.maxBytes = 100000;
    try {
      test::await(downloadToFile(r));
      ADD_FAILURE() << c.path << " did not fail";
    } catch (const AppError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << c.path << ": " << error.what();
    }
    EXPECT_FALSE(exists(scratch.file("out.bin"))) << c.path;
  }
}

TEST_F(DownloadTest, ABodyThatStallsFailsWithItsLimit) {
  server.setRoutes({{"/slow", {{"body", "late"}, {"delayMs", 3000}}}});
  DownloadRequest r = request("/slow");
  // The limit of 200 ms runs out long before the server's delay of 3000 ms, so the timeout does
  // not depend on close timing.
  r.limits.responseMs = 200;
  EXPECT_THROW(test::await(downloadToFile(r)), TimeoutError);
  EXPECT_FALSE(exists(scratch.file("out.bin")));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
