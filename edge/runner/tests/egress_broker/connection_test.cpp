#include "egress_broker/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "broker_test_support.hpp"
#include "egress_broker/broker.hpp"
#include "egress_broker/stable_error.hpp"
#include "testing/fake_programs.hpp"
#include "testing/held_server.hpp"
#include "testing/process_checks.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/trickler.hpp"

namespace dravon::egress_broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using development_database::DevelopmentDatabaseHost;
using dravon::testing::eventually;
using test::CapturedLog;
using test::round_trip;

class BrokerConnectionTest : public dravon::test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    CapturedLog::instance().take();
    start_broker(kRequestReadLimit);
  }

  void start_broker(std::chrono::milliseconds request_read_limit) {
    broker_.reset();
    auto started = ModelEgressBroker::start_with_limits_for_tests(
        test::valid_authorization(), egress_transport::Limits{}, request_read_limit);
    ASSERT_TRUE(started.has_value());
    broker_.emplace(std::move(*started));
    const auto& env = broker_->environment();
    host_ = env.base_url.substr(7, env.base_url.find('/', 7) - 7);
  }

  const sockaddr_in& address() const { return broker_->environment().address; }

  std::string database_request(std::string_view operation, std::string_view body = "{}") const {
    return "POST /v1/development-database/" + std::string(operation) +
           " HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " +
           broker_->environment().api_key +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  // An answer quickly refused by the router, so a served connection is seen at once.
  std::string refused_request() const {
    return "GET /v1/unknown HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " +
           broker_->environment().api_key + "\r\n\r\n";
  }

  // A host run by the fake node: its configure request is echoed, later requests follow `steps`.
  DevelopmentDatabaseHost host(nlohmann::json steps) const {
    fs::create_directories(root_ / "runtime/worktree");
    fs::create_directories(root_ / "workspace");
    std::ofstream(root_ / "runtime/cli.js") << "// entry";
    steps.insert(steps.begin(), nlohmann::json{{"echo", true}});
    std::ofstream(root_ / "runtime/worktree/development-database-host.js") << steps.dump();
    const std::string context = R"({"database":{"observationTimeoutMs":1000},"task":"t"})";
    auto started = DevelopmentDatabaseHost::start(context, root_ / "workspace",
                                                  dravon::testing::fake_program_path("fake_node"),
                                                  root_ / "runtime/cli.js");
    EXPECT_TRUE(started.has_value() && started->has_value());
    return std::move(**started);
  }

  static std::string ok_answer(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

  std::optional<ModelEgressBroker> broker_;
  std::string host_;
};

TEST_F(BrokerConnectionTest, DatabaseRouteAnswersThroughTheAttachedHost) {
  EXPECT_EQ(round_trip(address(), database_request("status")),
            ok_answer(R"({"code":"DEVELOPMENT_DATABASE_HOST_FAILED","ok":false})"));
  EXPECT_FALSE(broker_->has_database_host());
  EXPECT_TRUE(broker_->database_process_stopped().has_value()) << "nothing to tell without a host";

  ASSERT_TRUE(
      broker_
          ->attach_database_host(host(nlohmann::json::array({
              nlohmann::json{{"reply", {{"ok", true}, {"result", {{"rows", 3}}}}}},
              nlohmann::json{{"reply", {{"ok", false}, {"code", "DEVELOPMENT_QUERY_REJECTED"}}}},
          })))
          .has_value());
  EXPECT_TRUE(broker_->has_database_host());
  EXPECT_EQ(round_trip(address(), database_request("observe", R"({"table":"users"})")),
            ok_answer(R"({"ok":true,"result":{"rows":3}})"));
  EXPECT_EQ(round_trip(address(), database_request("compatibility")),
            ok_answer(R"({"code":"DEVELOPMENT_QUERY_REJECTED","ok":false})"));
  EXPECT_EQ(round_trip(address(), database_request("finish")),
            stable_error_response(403, kBrokerRejected));
  const auto lines = CapturedLog::instance().take();
  ASSERT_EQ(lines.size(), 1u) << "only the refusal is recorded";
  EXPECT_EQ(json::parse(lines[0]).value()["cause"], "operation_denied");
}

TEST_F(BrokerConnectionTest, SecondHostIsRefusedAndEnded) {
  DevelopmentDatabaseHost first = host(nlohmann::json::array());
  const pid_t first_pid = static_cast<pid_t>(first.pid());
  ASSERT_TRUE(broker_->attach_database_host(std::move(first)).has_value());
  DevelopmentDatabaseHost second = host(nlohmann::json::array());
  const pid_t second_pid = static_cast<pid_t>(second.pid());
  EXPECT_EQ(broker_->attach_database_host(std::move(second)).error(), "开发数据库宿主已绑定");
  EXPECT_TRUE(eventually([&] { return dravon::testing::process_is_dead(second_pid); }));
  EXPECT_FALSE(dravon::testing::process_is_dead(first_pid));
  EXPECT_TRUE(broker_->database_process_stopped().has_value());
  EXPECT_TRUE(broker_->has_database_host()) << "the host stays after finishing";
}

TEST_F(BrokerConnectionTest, FifthProvenRequestIsClosedUntilASlotFrees) {
  // Four keyed requests whose bodies never come hold the four slots, for as long as the test
  // keeps them open however slow the machine is.
  start_broker(std::chrono::minutes(10));
  const std::string holding = "POST /v1/development-database/status HTTP/1.1\r\nHost: " + host_ +
                              "\r\nAuthorization: Bearer " + broker_->environment().api_key +
                              "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n";
  const auto hold = [&] {
    UniqueFd fd = test::connect_to(address());
    test::send_text(fd.get(), holding);
    return fd;
  };
  std::vector<UniqueFd> held;
  for (int i = 0; i < 4; ++i) held.push_back(hold());
  // A fifth that races the four may take a slot before one of them has sent its head, and that
  // one is closed: a holder closed by the broker is replaced. Once a fifth is closed unanswered,
  // the four hold every slot.
  std::string fifth = "x";
  ASSERT_TRUE(eventually(
      [&] {
        for (UniqueFd& fd : held) {
          pollfd closed{fd.get(), POLLIN, 0};
          if (::poll(&closed, 1, 0) != 0) fd = hold();
        }
        UniqueFd extra = test::connect_to(address());
        test::send_text(extra.get(), refused_request());
        fifth = test::read_all(extra.get());
        return fifth.empty();
      },
      30s));
  held.pop_back();  // its body read ends and the slot is free again
  std::string answer;
  EXPECT_TRUE(eventually(
      [&] {
        answer = round_trip(address(), refused_request());
        return !answer.empty();
      },
      30s));
  EXPECT_EQ(answer, stable_error_response(403, kBrokerRejected));
}

TEST_F(BrokerConnectionTest, PeersStillSendingTheirHeadLeaveTheSlotsToTheAgent) {
  const std::uint16_t port = ntohs(address().sin_port);
  const std::string expected =
      ok_answer(R"({"code":"DEVELOPMENT_DATABASE_HOST_FAILED","ok":false})");
  // Another account's connections, each fed a byte of a head that never ends: as many as the
  // slots, and more than the places kept for unproven heads.
  for (const unsigned connections : {4u, 24u}) {
    SCOPED_TRACE(connections);
    dravon::testing::Trickler trickler(port, connections, 200ms,
                                       "GET /v1/unknown HTTP/1.1\r\nUser-Agent: ");
    ASSERT_TRUE(trickler.ready());
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(round_trip(address(), database_request("status")), expected);
    }
  }
}

TEST_F(BrokerConnectionTest, AnotherAccountReconnectingAsFastAsItIsCutLeavesTheAgentAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the peers as another account";
  const std::uint16_t port = ntohs(address().sin_port);
  const std::string expected =
      ok_answer(R"({"code":"DEVELOPMENT_DATABASE_HOST_FAILED","ok":false})");
  // Processes of another account whose connections send nothing and come back the moment they
  // are cut, always more than the places kept for peers still sending their head.
  std::vector<std::unique_ptr<dravon::testing::Trickler>> floods;
  for (int i = 0; i < 4; ++i) {
    floods.push_back(std::make_unique<dravon::testing::Trickler>(port, 40, 0ms, ""));
    ASSERT_TRUE(floods.back()->ready());
  }
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    if (round_trip(address(), database_request("status")) != expected) ++failed;
  }
  EXPECT_EQ(failed, 0) << "of 20 keyed requests";
}

// A peer that sends a whole request and closes before the broker accepts it has no account the
// system can tell: it is turned away unread, like another account's peer, and only counted.
TEST(BrokerScreen, APeerThatClosedBeforeItWasAcceptedIsTurnedAwayUnread) {
#ifdef __APPLE__
  GTEST_SKIP() << "macOS tells no account of a loopback peer, so every one is admitted";
#endif
  // The broker runs in a child the test can stop, so the peer closes while it waits unaccepted.
  dravon::testing::HeldServer server([](int to_test, int from_test) {
    CapturedLog::instance().take();
    {
      auto broker = ModelEgressBroker::start(test::valid_authorization());
      if (!broker) return 1;
      const auto port = ntohs(broker->environment().address.sin_port);
      if (!write_all(to_test, std::to_string(port) + "\n")) return 1;
      char byte;
      while (::read(from_test, &byte, 1) > 0) {
      }
    }  // the broker ends, writing the refusals not yet written
    for (const std::string& line : CapturedLog::instance().take()) {
      if (!write_all(to_test, line + "\n")) return 1;
    }
    return 0;
  });
  const auto port = server.read_line();
  ASSERT_TRUE(port.has_value());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(*port)));
  // A head without a target: read, it is refused as such.
  const std::string request = "\r\n\r\n";
  ASSERT_TRUE(server.hold());
  {
    UniqueFd closing = test::connect_to(address);
    ASSERT_TRUE(closing.valid());
    ASSERT_TRUE(test::send_text(closing.get(), request));
  }
  ASSERT_TRUE(server.go_on());
  // Accepted after the closed one, from the same queue: once it is answered, the closed one has
  // been through the screen.
  EXPECT_EQ(test::status_of(round_trip(address, request)), 400);
  const auto lines = server.finish();
  ASSERT_TRUE(lines.has_value());
  const std::map<std::string, std::uint64_t> causes = {{"missing_target", 1},
                                                       {"peer_owner_unknown", 1}};
  EXPECT_EQ(test::summed_refusals(*lines).causes, causes);
}

TEST_F(BrokerConnectionTest, RefusalsOfUnprovenPeersAreSummedUpAndAProvenFailureIsRecorded) {
  const auto start = std::chrono::steady_clock::now();
  constexpr int kBurst = 300;
  const std::string wrong_key =
      "GET /v1/unknown HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer dvbk_wrong\r\n\r\n";
  for (int i = 0; i < kBurst; ++i) {
    const std::string request = i % 3 == 0   ? wrong_key
                                : i % 3 == 1 ? std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                                             : std::string("\r\n\r\n");
    ASSERT_EQ(test::status_of(round_trip(address(), request)), i % 3 == 2 ? 400 : 401);
  }
  // A keyed request refused by its route keeps its own record.
  EXPECT_EQ(round_trip(address(), database_request("finish")),
            stable_error_response(403, kBrokerRejected));
  broker_.reset();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const auto lines = CapturedLog::instance().take();
  const auto summed = test::summed_refusals(lines);
  EXPECT_EQ(summed.total, static_cast<std::uint64_t>(kBurst));
  const std::map<std::string, std::uint64_t> causes = {{"authorization_mismatch", kBurst / 3},
                                                       {"host_mismatch", kBurst / 3},
                                                       {"missing_target", kBurst / 3}};
  EXPECT_EQ(summed.causes, causes);
  // One summary at once, one per period after it, and the rest at the end.
  EXPECT_LE(summed.records, static_cast<std::size_t>(2 + seconds / 10));
  ASSERT_EQ(lines.size(), summed.records + 1);
  const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return json::parse(line).value()["event"] == "model_egress_failure";
  });
  ASSERT_NE(failure, lines.end());
  EXPECT_EQ(json::parse(*failure).value()["cause"], "operation_denied");
}

TEST_F(BrokerConnectionTest, DropReturnsWhileConnectionsAreStuckReading) {
  // A read limit far past what connecting and a drop take on a busy machine: a drop that waited
  // for it would come back no sooner than that long after the connections were made.
  const std::chrono::milliseconds read_limit = dravon::testing::kPatience;
  start_broker(read_limit);
  // On a busy machine a head may pass its own limit before the drop: its refusal, written at once
  // as the first of a period, counts among the four.
  CapturedLog::instance().take();
  const auto before = std::chrono::steady_clock::now();
  std::vector<UniqueFd> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(test::connect_to(address()));
    test::send_text(stuck.back().get(), "GET ");
  }
  for (auto& fd : stuck) {
    ASSERT_TRUE(eventually([&] { return test::server_read_everything(fd.get()); }));
  }
  broker_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, read_limit)
      << "drop waited for the read limit";
  // Each stuck connection is still answered, with the transport refusal, counted in the
  // summaries of refusals (the rest is written once the last connection has let go).
  for (auto& fd : stuck) {
    EXPECT_EQ(test::read_all(fd.get()), stable_error_response(503, kBrokerRejected));
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(eventually([&] {
    for (auto& line : CapturedLog::instance().take()) lines.push_back(std::move(line));
    return test::summed_refusals(lines).total == 4;
  }));
  const auto summed = test::summed_refusals(lines);
  EXPECT_EQ(summed.records, lines.size());
  EXPECT_EQ(summed.causes, (std::map<std::string, std::uint64_t>{{"read_failed", 4}}));
}

TEST_F(BrokerConnectionTest, DrippingConnectionsHoldOnlyUntilTheReadLimit) {
  std::vector<UniqueFd> drips;
  for (int i = 0; i < 4; ++i) drips.push_back(test::connect_to(address()));
  std::atomic<bool> done{false};
  // Paces the peers at a byte a second, as a slow client would.
  std::thread dripper([&] {
    const std::string head = "GET /v1/unknown HTTP/1.1\r\nUser-Agent: ";
    for (std::size_t i = 0; !done.load(); ++i) {
      for (auto& fd : drips) {
        ::send(fd.get(), i < head.size() ? &head[i] : "a", 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(1s);
    }
  });
  // Each read would wait less than its limit; only the limit on the whole head ends them.
  for (auto& fd : drips) {
    EXPECT_EQ(test::read_all(fd.get()), stable_error_response(503, kBrokerRejected));
  }
  done = true;
  dripper.join();
  EXPECT_EQ(round_trip(address(), refused_request()), stable_error_response(403, kBrokerRejected))
      << "the slots are free again";
}

TEST_F(BrokerConnectionTest, RunningOutOfDescriptorsPausesAcceptingOnly) {
  // Nothing in the window without descriptors may need one (the sanitizers' checks of member
  // calls do), so everything is prepared before it.
  const sockaddr_in target = address();
  const std::string request = refused_request();
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  const int exhausted = errno;
  const int connected =
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  test::send_text(client.get(), request);
  // The broker cannot accept while every descriptor is held.
  pollfd waiting{client.get(), POLLIN, 0};
  const int early = ::poll(&waiting, 1, 200);
  filler.clear();
  ASSERT_EQ(exhausted, EMFILE);
  EXPECT_EQ(early, 0) << "nothing is served while every descriptor is held";
  ASSERT_EQ(connected, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  const timeval limit{15, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(test::read_all(client.get()), stable_error_response(403, kBrokerRejected));
}

}  // namespace
}  // namespace dravon::egress_broker
