// The built service under a small limit on open files: more idle connections than it allows
// must not stop it from answering, syncing or using its database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "testing/fake_garmin.h"
#include "testing/fit_writer.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using testing::DescribeStatus;
using ::testing::ElementsAre;
using testing::ExitedWith;
using ::testing::HasSubstr;
using testing::HttpCall;
using ::testing::Not;

// Becomes the service's soft RLIMIT_NOFILE. Client sockets, store files and the connection to the
// fake service all draw on these 256 descriptors, so 400 accepted clients could not fit even if
// nothing else were open.
constexpr rlim_t kServiceFileLimit = 256;
constexpr int kIdleConnections = 400;  // well past the cap that limit leaves

// A TCP connection to the service that sends nothing: it waits, as a kept-alive one does.
class IdleConnection {
 public:
  // A failure is kept in connected_ for the test to check. Success shows only that the kernel
  // completed the handshake; the service need not have accepted the socket yet, so connections
  // past its cap can still report connected.
  explicit IdleConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice. This also rules out moves, so the test holds
  // these objects through unique_ptr.
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Starts the service with RLIMIT_NOFILE lowered to soft (the child inherits it at fork; this
// process gets its own limit back at once).
std::unique_ptr<testing::ServiceProcess> StartWithFileLimit(rlim_t soft,
                                                            const std::filesystem::path& dir,
                                                            const std::vector<std::string>& env) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  // Only the soft limit changes. With the hard limit left as it was, an unprivileged process may
  // raise its soft limit back to the saved value.
  lowered.rlim_cur = soft;
  // A soft limit above the hard one would be refused, so that case gives null before anything is
  // started.
  if (saved.rlim_max < soft || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return nullptr;
  auto service = testing::ServiceProcess::Start(TREVOLO_BINARY, dir, env);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // May be null when the start failed; the limit has been put back by then in either case, which
  // this process needs to open its own hundreds of client sockets.
  return service;
}

TEST(ConnectionCapTest, IdleConnectionsPastTheCapLeaveHealthSyncAndStoreWorking) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // Each idle client costs this process a descriptor too. The threshold is 400 + 64 = 464, the 64
  // being room for what the test has open besides them.
  if (own.rlim_cur < kIdleConnections + 64) {
    GTEST_SKIP() << "this process may not open " << kIdleConnections << " connections";
  }
  auto fake = fakes::FakeGarmin::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({
      {2001, "Run", "2026-03-01 07:30:00", "running"},
      {2002, "Ride", "2026-03-02 17:05:00", "road_biking"},
      {2003, "Swim", "2026-03-03 06:00:00", "lap_swimming"},
  });
  testing::ActivityFileSpec spec;
  for (int64_t id : {2001, 2002, 2003}) {
    // Gives each export its own bytes, so that a file stored under the wrong id fails the
    // comparison below. For 2001 the distance is 200100000, well within uint32_t.
    spec.sessions[0].total_distance = static_cast<uint32_t>(100000 * id);
    account.exports[id] = testing::BuildActivityFile(spec);
  }
  (*fake)->InstallStandardAccount(account);

  testing::TempDir dir;
  auto service = StartWithFileLimit(
      kServiceFileLimit, dir.path(),
      testing::UserEnvironment(
          dir.path(),
          {"GARMIN_BASE_URL=" + (*fake)->BaseUrl(), "SSL_CERT_FILE=" + (*fake)->CaFile(),
           "GARMIN_EMAIL=" + account.email, "GARMIN_PASSWORD=" + account.password}));
  ASSERT_TRUE(service) << "cannot start the service with RLIMIT_NOFILE " << kServiceFileLimit;
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();

  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(service->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }

  // This call comes in behind the 400 idle connections, so an answer means that they do not keep a
  // later client out.
  auto health = HttpCall(service->port(), "GET", "/health", "", 30s);
  ASSERT_TRUE(health) << "no answer with " << kIdleConnections << " idle connections open";
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "OK");

  // A sync needs descriptors beyond the client's socket: for the HTTPS connection to the fake
  // service, the activity files and the store.
  auto synced = HttpCall(service->port(), "POST", "/sync", "", 60s);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, 200);
  for (int64_t id : {2001, 2002, 2003}) {
    EXPECT_THAT(service->Stdout(), HasSubstr("Synced activity " + std::to_string(id) + "\n"));
    EXPECT_EQ(testing::ReadFile(dir.path() / "data" / "activities" / (std::to_string(id) + ".fit")),
              account.exports[id]);
  }
  EXPECT_THAT(service->Stdout(), Not(HasSubstr("Error syncing activity")));

  auto stats = HttpCall(service->port(), "GET", "/", "", 30s);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->body, R"({"total":3,"downloaded":3,"missing":0})");

  // Still as many connections as the clients keep opening.
  for (int i = 0; i < kIdleConnections / 4; ++i) {
    // Brings the clients held in idle from 400 to 500; the earlier ones are not released first.
    idle.push_back(std::make_unique<IdleConnection>(service->port()));
  }
  auto again = HttpCall(service->port(), "GET", "/health", "", 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  // The idle vector is still in scope, so the service has to stop while the clients keep their
  // ends open. The exact log below also rules out a shutdown error line.
  service->Signal(SIGTERM);
  std::optional<int> status = service->Wait(15s);
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  EXPECT_THAT(service->LogMessages(),
              ElementsAre("No .env file found, using system environment variables",
                          "Server starting on http://localhost:" + std::to_string(service->port()),
                          "Shutting down...", "Shutdown complete"));
}

}  // namespace
}  // namespace trevolo
