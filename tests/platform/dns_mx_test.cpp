#include "platform/dns_mx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/service_sandbox.h"

namespace tunelark::platform {
namespace {

// A dnsmasq on loopback that answers only for the names given here and refuses the rest.
class LocalNameServer {
 public:
  LocalNameServer() : port_(testing::freePort()) {
    std::vector<std::string> args = {
        "/usr/sbin/dnsmasq",
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--bind-interfaces",
        "--listen-address=127.0.0.1",
        "--port=" + std::to_string(port_),
        "--user=" + std::string(getuid() == 0 ? "root" : ""),
        "--pid-file=",
        "--local=/test/",
        "--mx-host=mail.test,mx1.mail.test,10",
        "--host-record=mx1.mail.test,127.0.0.3",
        "--host-record=web.test,127.0.0.2",
    };
    if (getuid() != 0) args.erase(args.begin() + 8);
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~LocalNameServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
};

class DnsMxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = SystemMxResolver::create(server.address());
    ASSERT_TRUE(created.ok()) << created.error().message;
    resolver.emplace(std::move(*created));
    // dnsmasq needs a moment to bind; wait until it answers the MX name.
    for (int i = 0; i < 100 && !resolver->hasMxRecord("mail.test"); ++i) usleep(50'000);
  }

  LocalNameServer server;
  std::optional<SystemMxResolver> resolver;
};

TEST_F(DnsMxTest, OnlyNamesWithMxRecordsPass) {
  struct Case {
    const char* domain;
    bool expected;
  } cases[] = {
      {"mail.test", true},      // MX record
      {"web.test", false},      // address record only
      {"missing.test", false},  // no such name
  };
  for (const auto& c : cases) EXPECT_EQ(resolver->hasMxRecord(c.domain), c.expected) << c.domain;
}

TEST_F(DnsMxTest, LookUpTellsTheDomainApartFromTheNameServer) {
  struct Case {
    const char* domain;
    MxLookup expected;
  } cases[] = {
      {"mail.test", MxLookup::kFound},
      {"web.test", MxLookup::kNoMxRecord},
      {"missing.test", MxLookup::kNoSuchDomain},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver->lookUp(c.domain), c.expected) << c.domain;

  auto silent = SystemMxResolver::create("127.0.0.1:" + std::to_string(testing::freePort()));
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->lookUp("mail.test"), MxLookup::kNoAnswer);
}

TEST(DnsMxLogTest, EachOutcomeHasItsLine) {
  struct Case {
    MxLookup outcome;
    const char* line;
  } cases[] = {
      {MxLookup::kFound, ""},
      {MxLookup::kNoMxRecord, "E-mail check: web.test has no MX record"},
      {MxLookup::kNoSuchDomain, "E-mail check: web.test does not exist"},
      {MxLookup::kNoAnswer,
       "E-mail check: the name server did not answer the MX look-up of web.test (set "
       "EMAIL_MX_CHECK=false on a host without DNS)"},
      {MxLookup::kFailed, "E-mail check: the MX look-up of web.test failed at the name server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeMxLookup(c.outcome, "web.test"), c.line) << static_cast<int>(c.outcome);
  }
}

TEST(DnsMxSettingTest, ResolverSettingMustNameAnIpv4AddressAndPort) {
  EXPECT_TRUE(SystemMxResolver::create("").ok());
  EXPECT_TRUE(SystemMxResolver::create("127.0.0.1").ok());
  EXPECT_TRUE(SystemMxResolver::create("127.0.0.1:5353").ok());
  for (const char* bad : {"localhost", "127.0.0.1:", "127.0.0.1:99999", "::1"}) {
    auto created = SystemMxResolver::create(bad);
    EXPECT_FALSE(created.ok()) << bad;
  }
}

TEST(DnsMxSettingTest, NameServerThatDoesNotAnswerGivesFalse) {
  // Nothing listens on this port; the resolver's own time-outs end the look-up.
  auto created = SystemMxResolver::create("127.0.0.1:" + std::to_string(testing::freePort()));
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(created->hasMxRecord("mail.test"));
}

}  // namespace
}  // namespace tunelark::platform
