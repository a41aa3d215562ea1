// The built service against clients that misbehave on purpose: requests framed to smuggle a
// second one, heads without a host.
#include <string>
#include <vector>

#include "tests/support/raw_connection.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kServicePort;
using ::testing::Not;
using testing::RawConnection;
using testing::ServiceProcess;
using ::testing::StartsWith;
using testing::TempDir;

// How many answers (status lines) a stream of bytes from the server holds.
size_t CountAnswers(const std::string& bytes) {
  size_t n = 0;
  for (size_t at = bytes.find("HTTP/1."); at != std::string::npos;
       at = bytes.find("HTTP/1.", at + 1)) {
    ++n;
  }
  return n;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ =
        ServiceProcess::Start(TREVOLO_BINARY, dir_.path(), testing::UserEnvironment(dir_.path()));
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->AwaitHealthy(10s)) << service_->Stderr();
  }

  // What the service sends on one connection for bytes, until it closes it.
  std::string Exchange(const std::string& bytes) {
    RawConnection c(kServicePort);
    EXPECT_TRUE(c.connected());
    c.Send(bytes);
    std::optional<std::string> all = c.ReadUntilClosed(10s);
    EXPECT_TRUE(all) << "the service kept the connection open";
    return all.value_or("");
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

// A body whose framing the service does not read as chunked is refused with the head, so the
// bytes behind it are never served as a request of their own.
TEST_F(HostileClientTest, UnreadableTransferCodingIsRefusedAndNothingBehindItIsServed) {
  const std::vector<std::string> codings = {"xchunked", "chunked, gzip", "gzip, chunked",
                                            "identity", "chunked;ext=1"};
  for (const std::string& coding : codings) {
    SCOPED_TRACE(coding);
    const std::string answer =
        Exchange("POST /activities HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                 "\r\n\r\nPOST /sync HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(CountAnswers(answer), 1u) << answer;
  }
  // The smuggled POST /sync never ran, and no refused request reached the routes.
  EXPECT_THAT(service_->Stdout(), Not(HasSubstr("Starting full sync")));
  EXPECT_THAT(service_->Stdout(), Not(HasSubstr("POST")));
  // A chunked body is read as one and the connection goes on.
  RawConnection c(kServicePort);
  c.Send(
      "POST /activities HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string both = c.ReadUntilClosed(10s).value_or("");
  EXPECT_THAT(both, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(CountAnswers(both), 2u) << both;
  EXPECT_THAT(both, ::testing::EndsWith("\r\n\r\nOK"));
}

TEST_F(HostileClientTest, Http11WithoutHostIsRefusedHttp10IsServed) {
  EXPECT_THAT(Exchange("GET /health HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  const std::string old = Exchange("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(old, ::testing::EndsWith("\r\n\r\nOK"));
}

}  // namespace
}  // namespace trevolo
