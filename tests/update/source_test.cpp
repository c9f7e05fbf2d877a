/*
 * Runs the HTTP source and its curl client against real loopback servers and checks what each
 * request sends and how each kind of answer is read. A test sets an answer on the UpdateServer,
 * calls the source, and compares the result or the error text, then sometimes the server's log of
 * requests. Package bodies are drained through a progressReader, since a broken transfer shows
 * only while reading. The failure tests use servers that stay silent, are gone, or present a
 * self-signed certificate.
 */
#include "update/source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "update/progress.h"
#include "update/test_support.h"
#include "update/update_server.h"

namespace {

using namespace std::chrono_literals;
using brevakt::update::HttpLimits;
using brevakt::update::newCurlClient;
using brevakt::update::NewHTTPSource;
using brevakt::update::platform;
using brevakt::update::progressReader;
using brevakt::update::readAll;
using brevakt::update::replaceURLTemplate;
using brevakt::update::Version;
using Status = brevakt::common::Status;
using update_test::errorOf;
using update_test::kPackagePath;
using update_test::SilentServer;
using update_test::UpdateServer;
using Mode = UpdateServer::Mode;

// Short enough that a dead server fails a test quickly.
HttpLimits quickLimits() {
  HttpLimits l;
  l.connect = 2s;
  l.lowSpeedTime = 1s;
  l.total = 10s;
  return l;
}

// Filling is all or nothing: one unknown name or one malformed pair of braces returns the whole
// address unchanged, so {{.OS}} stays as written when {{.Nope}} follows it. An empty value, as Ext
// has here, is filled in as nothing.
TEST(ReplaceURLTemplate, FillsThePlaceholdersOrLeavesTheAddressAlone) {
  const platform values{"linux", "arm64", "", "brevakt"};
  const struct {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://h:8088/target/v2/arm64/online/update.tar.gz",
       "http://h:8088/target/v2/arm64/online/update.tar.gz"},
      {"http://h/{{.OS}}-{{.Arch}}/update.tar.gz", "http://h/linux-arm64/update.tar.gz"},
      {"http://h/{{ .Executable }}{{.Ext}}", "http://h/brevakt"},
      {"http://h/{{.OS}/update", "http://h/{{.OS}/update"},
      {"http://h/{{.OS}}/{{.Nope}}", "http://h/{{.OS}}/{{.Nope}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceURLTemplate(c.base, values), c.want) << c.base;
}

// The server must stay declared before the source, whose address contains the port that the server
// picked.
struct SourceTest : ::testing::Test {
  UpdateServer server;
  std::shared_ptr<brevakt::update::HTTPSource> source =
      NewHTTPSource(newCurlClient(quickLimits()), server.url());
};

// The status code plays no part in reading the version, so even a 502 page comes back as a version
// without an error. Rejecting such text is left to the caller.
TEST_F(SourceTest, VersionIsTheTrimmedBodyWhateverTheStatus) {
  const struct {
    UpdateServer::Answer answer;
    const char* want;
  } cases[] = {
      {{"2.0.0"}, "2.0.0"},
      {{"2.0.0\n"}, "2.0.0"},
      {{" \t1.9.9\r\n", 200, Mode::Chunked}, "1.9.9"},
      {{"<html>Bad Gateway</html>\n", 502}, "<html>Bad Gateway</html>"},
  };
  for (const auto& c : cases) {
    server.set(kPackagePath + ".version", c.answer);
    const auto v = source->LatestVersion();
    EXPECT_EQ(errorOf(v), "");
    EXPECT_EQ(v.value_or(Version{}).Number, c.want);
  }
  // No such file: the server's own error page is the version.
  const auto missing = NewHTTPSource(newCurlClient(quickLimits()), server.url("/other"));
  EXPECT_EQ(missing->LatestVersion().value_or(Version{}).Number, "404 page not found");
}

// The check is on the declared length, before any trimming: a trailing newline makes 129, and a
// chunked answer, which declares no length, counts as -1 although its body has the right 128
// bytes.
TEST_F(SourceTest, ChecksumMustDeclareExactly128Bytes) {
  const std::string sum(128, 'a');
  const struct {
    UpdateServer::Answer answer;
    const char* error;
  } cases[] = {
      {{sum}, ""},
      {{sum + "\n"}, "checksum must be 128 bytes long and was 129"},
      {{sum, 200, Mode::Chunked}, "checksum must be 128 bytes long and was -1"},
      {{""}, "checksum must be 128 bytes long and was 0"},
  };
  for (const auto& c : cases) {
    server.set(kPackagePath + ".checksum", c.answer);
    const auto r = source->GetChecksum();
    EXPECT_EQ(errorOf(r), c.error);
    // The value may be read only from a successful result.
    if (r.ok()) {
      EXPECT_EQ(*r, sum);
    }
  }
}

TEST_F(SourceTest, PackageRequestCarriesTheRunningVersionAndReportsProgress) {
  const std::string package(300'000, 'p');
  server.set(kPackagePath, {package});
  EXPECT_TRUE(source->isTar());
  auto got = source->Get(Version{"2.0.0", 0});
  ASSERT_EQ(errorOf(got), "");
  EXPECT_EQ(got->contentLength, 300'000);
  std::vector<double> progress;
  // Only the body is moved out of the package, so contentLength can still be read in the same
  // call.
  progressReader reader(
      std::move(got->body), [&](double p, const Status&) { progress.push_back(p); },
      got->contentLength);
  // The limit of 1 MiB lies well above the 300,000 bytes served, so it does not cut this read
  // short.
  const auto body = readAll(reader, 1 << 20);
  EXPECT_EQ(errorOf(body), "");
  EXPECT_EQ(body.value_or(""), package);
  EXPECT_EQ(reader.downloaded, 300'000);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The version given to Get travels as a query, and the server logs it together with the path.
  EXPECT_EQ(server.requests().back(), kPackagePath + "?version=2.0.0");
}

// Without a total no fraction can be worked out, so the callback gets -1 while data arrives and
// 1.0 once the end is reached. Get without a version sends no query.
TEST_F(SourceTest, UndeclaredLengthReportsItAsProgress) {
  server.set(kPackagePath, {"package", 200, Mode::Chunked});
  auto got = source->Get(std::nullopt);
  ASSERT_EQ(errorOf(got), "");
  EXPECT_EQ(got->contentLength, -1);
  std::vector<double> progress;
  progressReader reader(
      std::move(got->body), [&](double p, const Status&) { progress.push_back(p); }, -1);
  EXPECT_EQ(errorOf(readAll(reader, 1 << 20)), "");
  EXPECT_EQ(progress.front(), -1.0);
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_EQ(server.requests().back(), kPackagePath);
}

// The server declares 200,000 bytes, sends 100,000 and closes. Get still succeeds because the
// headers arrived whole; the error comes from reading, and the callback must receive the same text
// as the caller.
TEST_F(SourceTest, BodyCutInTheMiddleFailsTheRead) {
  server.set(kPackagePath, {std::string(200'000, 'p'), 200, Mode::Cut});
  auto got = source->Get(Version{"2.0.0", 0});
  ASSERT_EQ(errorOf(got), "");
  std::string errorSeen;
  progressReader reader(
      std::move(got->body),
      [&](double, const Status& s) {
        if (!s.ok()) errorSeen = s.error().message;
      },
      got->contentLength);
  const std::string err = errorOf(readAll(reader, 1 << 20));
  EXPECT_NE(err, "");
  EXPECT_EQ(errorSeen, err);
  EXPECT_LT(reader.downloaded, 200'000);
}

TEST(SourceFailures, DeadServersFailWithinTheLimits) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  const auto r = NewHTTPSource(newCurlClient(quickLimits()), silent.url())->LatestVersion();
  EXPECT_NE(errorOf(r), "");
  // The bound of 8 s is below the total limit of 10 s, so the request has to end through one of
  // the shorter limits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  std::string refusedUrl;
  {
    // Leaving the block stops the server and frees its port, so the saved address refuses
    // connections.
    UpdateServer gone;
    refusedUrl = gone.url();
  }
  const auto refused = NewHTTPSource(newCurlClient(quickLimits()), refusedUrl)->GetChecksum();
  EXPECT_NE(errorOf(refused).find("Get \"" + refusedUrl + ".checksum\""), std::string::npos)
      << errorOf(refused);
}

}  // namespace

namespace {

// An https server with a certificate that no authority signed: the client must refuse it.
TEST(SourceFailures, HttpsServerWithAnUntrustedCertificateIsRefused) {
  brevakt::fixtures::TempDir tmp;
  brevakt::fixtures::ChildProcess make(
      {"/usr/bin/openssl",
       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=127.0.0.1", "-keyout", (tmp / "key.pem").string(), "-out",
        (tmp / "cert.pem").string(), "-days", "1"},
       tmp.path(),
       {},
       tmp / "req.out"});
  // Both PEM files must exist before the server below can start with them.
  ASSERT_EQ(make.wait(60s), 0) << make.output();
  // A free port: bound once and released, for the server to take.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose one; getsockname reads it back before the socket is
  // closed.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  brevakt::fixtures::ChildProcess server(
      {"/usr/bin/openssl",
       {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
        (tmp / "cert.pem").string(), "-key", (tmp / "key.pem").string(), "-www"},
       tmp.path(),
       {},
       tmp / "server.out"});
  // Connecting before the server listens would fail as a refused connection, whose error does not
  // mention the certificate expected below.
  ASSERT_TRUE(server.waitForOutput("ACCEPT", 30s)) << server.output();
  auto source = NewHTTPSource(newCurlClient(quickLimits()),
                              "https://127.0.0.1:" + std::to_string(port) + kPackagePath);
  const auto v = source->LatestVersion();
  EXPECT_NE(errorOf(v).find("SSL certificate"), std::string::npos) << errorOf(v);
  server.signal(SIGTERM);
}

}  // namespace
