// The hand-off client against a desktop server thread on a short Unix socket path.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "bridges/runtime_handoff.hpp"

namespace dravon::runtime_handoff {
namespace {

namespace fs = std::filesystem;

// The shortest nonce that is accepted: the environment test refuses 42 characters and lets 128
// through.
const std::string kNonce(43, 'N');
// The shortest accepted credential; the reply test refuses 31 characters and accepts 512.
const std::string kCredential(32, 'c');
const std::string kUrl = "https://api.example.com";
constexpr const char* kRegistration = "0190a5b0-0000-7000-8000-000000000005";

// The ordered JSON type keeps the members as written here, and the request line is later compared
// in this very order. The workspaceId is in upper case to show that the client sends it on
// unchanged.
nlohmann::ordered_json binding_json(const std::string& registration = kRegistration) {
  return nlohmann::ordered_json{{"tenantId", "0190a5b0-0000-7000-8000-000000000001"},
                                {"workspaceId", "0190A5B0-0000-7000-8000-000000000002"},
                                {"actorId", "0190a5b0-0000-7000-8000-000000000003"},
                                {"logicalRuntimeId", "0190a5b0-0000-7000-8000-000000000004"},
                                {"registrationId", registration},
                                {"processBootId", "0190a5b0-0000-7000-8000-000000000006"},
                                {"credentialGeneration", 9}};
}

// One entry for additionalRegistrations: its own server, credential and slots, with the seven
// binding members merged in. Its 2 slots differ from the 4 of the main reply, so a test can tell
// the two apart.
nlohmann::ordered_json registration_json(const std::string& registration) {
  nlohmann::ordered_json out{{"serverUrl", kUrl}, {"credential", kCredential}, {"totalSlots", 2}};
  out.update(binding_json(registration));
  return out;
}

// Writes the number as the last twelve digits, so 1 gives an id ending in 000000000101. Starting
// at 100 keeps the ids clear of the ones in binding_json, which end in 1 to 6. The buffer holds
// the 36 characters of a UUID and the terminating zero.
std::string nth_registration(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "0190a5b0-0000-7000-8000-%012d", 100 + n);
  return text;
}

// A reply that passes every check; the tests spoil one part at a time. The expiry lies 600,000 ms,
// ten minutes, after the moment of the call.
nlohmann::ordered_json valid_reply() {
  nlohmann::ordered_json out{{"schemaVersion", 2},
                             {"nonce", kNonce},
                             {"expiresAtEpochMilliseconds", epoch_milliseconds() + 600000},
                             {"serverUrl", kUrl},
                             {"credential", kCredential},
                             {"totalSlots", 4}};
  out.update(binding_json());
  return out;
}

// What the desktop does once it has the request: answer and close, answer and wait for the client
// to close, or send spaces without end in place of the answer.
enum class After { kClose, kKeepOpen, kSendForever };

// Serves one connection at a time: reads the request line, answers with the scripted reply.
class FakeDesktop {
 public:
  // Binding and listening finish before the thread starts, so a client can connect as soon as the
  // object exists, even if the thread has not reached accept yet.
  FakeDesktop() {
    // A Unix socket address has room for a short path only, so the folder sits directly under
    // /tmp. mkdtemp replaces the X characters in this array.
    char templ[] = "/tmp/dvhXXXXXX";
    dir_ = ::mkdtemp(templ);
    path_ = (dir_ / "s").string();
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_.get(), 4) == 0) {
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~FakeDesktop() {
    // The order matters: the flag is set first, then the shutdown wakes the thread from accept, so
    // it finds the flag and leaves its loop. The folder goes last, when the thread no longer uses
    // the socket.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }

  [[nodiscard]] std::string endpoint() const { return "unix:" + path_; }
  // Takes effect for the next request that has been read in full, so a test calls it before it
  // starts the exchange.
  void script(std::string reply, After after = After::kClose) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    after_ = after;
  }
  // The request is stored before the answer is sent, so a client that has received its answer will
  // find its own request here.
  [[nodiscard]] std::string last_request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    while (!stopping_) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // After the shutdown accept fails, and the loop condition then ends the thread.
      if (!connection) continue;
      std::string request;
      char chunk[4096];
      // The request may arrive in several pieces, so reading goes on until the LF, or until the
      // client closes without sending one.
      while (request.find('\n') == std::string::npos) {
        const ssize_t n = ::read(connection.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      std::string reply;
      After after;
      {
        // Held just for the copies. Sending may block for as long as the client does not read, and
        // script and last_request must not wait for that.
        std::lock_guard lock(mutex_);
        request_ = request;
        reply = reply_;
        after = after_;
      }
      if (after == After::kSendForever) {
        const std::string block(4096, ' ');
        // Runs until a write fails, which happens once the client has had enough and closes its
        // end.
        while (write_all(connection.get(), block)) {
        }
        continue;
      }
      (void)write_all(connection.get(), reply);
      if (after == After::kKeepOpen) {
        // Until the client gives up and closes its end.
        while (::read(connection.get(), chunk, sizeof chunk) > 0) {
        }
      }
    }
  }

  fs::path dir_;
  std::string path_;
  UniqueFd listener_;
  // Set by the destroying thread while serve reads it.
  std::atomic<bool> stopping_{false};
  // Guards reply_, after_ and request_, which the test thread and the serving thread share. It is
  // mutable so that the const last_request can lock it.
  mutable std::mutex mutex_;
  std::string reply_;
  After after_ = After::kClose;
  std::string request_;
  std::thread thread_;
};

// Gives each test a live desktop and three valid variables, so a test changes just the part it is
// about.
class HandoffExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DRAVON_RUNTIME_HANDOFF_ENDPOINT", desktop_.endpoint().c_str(), 1);
    ::setenv("DRAVON_RUNTIME_HANDOFF_NONCE", kNonce.c_str(), 1);
    ::setenv("DRAVON_RUNTIME_HANDOFF_BINDING", binding_json().dump().c_str(), 1);
  }
  // The tests share one process, so variables left behind would reach the tests that follow.
  void TearDown() override {
    ::unsetenv("DRAVON_RUNTIME_HANDOFF_ENDPOINT");
    ::unsetenv("DRAVON_RUNTIME_HANDOFF_NONCE");
    ::unsetenv("DRAVON_RUNTIME_HANDOFF_BINDING");
  }

  // The outcome's code, or "" with the credentials when it succeeded.
  std::string code_of(const std::expected<Handoff, cli::CliError>& outcome) {
    if (outcome) return "";
    // Message and exit code are the same for each failure and are checked here once; the code
    // alone tells the causes apart.
    EXPECT_EQ(outcome.error().message, "Desktop RuntimeRegistration 本机交接失败");
    EXPECT_EQ(outcome.error().exit, 3);
    return outcome.error().code;
  }

  FakeDesktop desktop_;
};

TEST_F(HandoffExchange, SendsOneRequestLineAndReturnsEveryRegistration) {
  nlohmann::ordered_json reply = valid_reply();
  // The braces make a JSON array with one registration in it.
  reply["additionalRegistrations"] = {registration_json(nth_registration(1))};
  desktop_.script(reply.dump());  // no final LF: the close ends the reply

  const auto outcome = consume_from_environment();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  // There are two layers: the outer result carries a failure, the inner optional is empty when no
  // hand-off was asked for.
  ASSERT_TRUE(outcome->has_value());
  const std::vector<RequesterRuntimeCredential>& credentials = **outcome;
  // The registration of the reply itself comes first, the additional ones follow.
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials[0].binding.registration_id, kRegistration);
  EXPECT_EQ(credentials[0].total_slots, 4u);
  EXPECT_EQ(credentials[0].server_url, kUrl);
  EXPECT_EQ(credentials[0].credential, kCredential);
  EXPECT_EQ(credentials[1].binding.registration_id, nth_registration(1));
  EXPECT_EQ(credentials[1].total_slots, 2u);

  // Compared byte for byte: version, nonce and process id, then the binding members in their given
  // order and letter case. The client runs inside the test, so the process id is the test's own.
  EXPECT_EQ(desktop_.last_request(),
            R"({"schemaVersion":2,"nonce":")" + kNonce + R"(","pid":)" +
                std::to_string(::getpid()) +
                R"(,"tenantId":"0190a5b0-0000-7000-8000-000000000001",)"
                R"("workspaceId":"0190A5B0-0000-7000-8000-000000000002",)"
                R"("actorId":"0190a5b0-0000-7000-8000-000000000003",)"
                R"("logicalRuntimeId":"0190a5b0-0000-7000-8000-000000000004",)"
                R"("registrationId":"0190a5b0-0000-7000-8000-000000000005",)"
                R"("processBootId":"0190a5b0-0000-7000-8000-000000000006",)"
                R"("credentialGeneration":9})"
                "\n");
}

TEST_F(HandoffExchange, ChecksEveryPartOfTheReply) {
  using Change = std::function<void(nlohmann::ordered_json&)>;
  struct Case {
    const char* name;
    Change change;
    const char* code;  // "" when accepted
    // Looked at for accepted replies only: the main registration plus the additional ones.
    std::size_t count = 1;
  };
  // The table keeps pointers into this string, so it has to outlive the cases.
  const std::string invalid = "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID";
  // Most rows change one member of a valid reply, often on both sides of a limit, such as 0, 1,
  // 1024 and 1025 slots. 258 equals 2 in its lowest eight bits, so a version read into too small a
  // type would slip through. The expiry 1e15 lies far in the future but is refused for being a
  // floating-point number. An empty list of registrations is fine, null is not.
  const Case cases[] = {
      {"valid", [](auto&) {}, "", 1},
      {"schema 1", [](auto& r) { r["schemaVersion"] = 1; }, invalid.c_str()},
      {"schema 258", [](auto& r) { r["schemaVersion"] = 258; }, invalid.c_str()},
      {"other nonce", [](auto& r) { r["nonce"] = std::string(43, 'M'); }, invalid.c_str()},
      {"other binding", [](auto& r) { r["credentialGeneration"] = 10; }, invalid.c_str()},
      {"binding member missing", [](auto& r) { r.erase("processBootId"); }, invalid.c_str()},
      {"expired now", [](auto& r) { r["expiresAtEpochMilliseconds"] = epoch_milliseconds(); },
       invalid.c_str()},
      {"expiry as float", [](auto& r) { r["expiresAtEpochMilliseconds"] = 1e15; }, invalid.c_str()},
      {"server url with a path", [](auto& r) { r["serverUrl"] = kUrl + "/v1"; }, invalid.c_str()},
      {"short credential", [](auto& r) { r["credential"] = std::string(31, 'c'); },
       invalid.c_str()},
      {"credential with '='", [](auto& r) { r["credential"] = std::string(40, 'c') + "="; },
       invalid.c_str()},
      {"longest credential", [](auto& r) { r["credential"] = std::string(512, 'c'); }, "", 1},
      {"0 slots", [](auto& r) { r["totalSlots"] = 0; }, invalid.c_str()},
      {"1 slot", [](auto& r) { r["totalSlots"] = 1; }, "", 1},
      {"1024 slots", [](auto& r) { r["totalSlots"] = 1024; }, "", 1},
      {"1025 slots", [](auto& r) { r["totalSlots"] = 1025; }, invalid.c_str()},
      {"slots as text", [](auto& r) { r["totalSlots"] = "4"; }, invalid.c_str()},
      {"extra member", [](auto& r) { r["expiresAt"] = 1; }, invalid.c_str()},
      {"null registrations", [](auto& r) { r["additionalRegistrations"] = nullptr; },
       invalid.c_str()},
      {"empty registrations",
       [](auto& r) { r["additionalRegistrations"] = nlohmann::json::array(); }, "", 1},
      {"extra repeats the primary",
       [](auto& r) { r["additionalRegistrations"] = {registration_json(kRegistration)}; },
       invalid.c_str()},
      {"extras repeat each other",
       [](auto& r) {
         // Registration ids must differ among the additional entries too, not just from the main
         // one.
         r["additionalRegistrations"] = {registration_json(nth_registration(1)),
                                         registration_json(nth_registration(1))};
       },
       invalid.c_str()},
      {"extra's url with a trailing slash",
       [](auto& r) {
         auto extra = registration_json(nth_registration(1));
         // Even a single slash after the host counts as a path and spoils the entry.
         extra["serverUrl"] = kUrl + "/";
         r["additionalRegistrations"] = {extra};
       },
       invalid.c_str()},
      {"extra's slots 1025",
       [](auto& r) {
         auto extra = registration_json(nth_registration(1));
         extra["totalSlots"] = 1025;
         r["additionalRegistrations"] = {extra};
       },
       invalid.c_str()},
      {"extra's slots 1024",
       [](auto& r) {
         auto extra = registration_json(nth_registration(1));
         extra["totalSlots"] = 1024;
         r["additionalRegistrations"] = {extra};
       },
       "", 2},
      {"extra with its own member",
       [](auto& r) {
         auto extra = registration_json(nth_registration(1));
         // The expiry belongs to the reply as a whole, and an entry with a member beyond its own
         // set is refused.
         extra["expiresAtEpochMilliseconds"] = 1;
         r["additionalRegistrations"] = {extra};
       },
       invalid.c_str()},
      {"extra with another binding is not compared",
       [](auto& r) {
         auto extra = registration_json(nth_registration(1));
         // The main binding alone has to match the one that was sent; an additional entry may name
         // another tenant as long as its binding is well formed.
         extra["tenantId"] = "0190a5b0-0000-7000-8000-0000000000ff";
         r["additionalRegistrations"] = {extra};
       },
       "", 2},
      {"extra with an invalid binding",
       [](auto& r) {
         auto extra = registration_json(nth_registration(1));
         // A malformed binding inside an entry is reported with the binding's own code, unlike the
         // other faults in this table.
         extra["credentialGeneration"] = 0;
         r["additionalRegistrations"] = {extra};
       },
       "CLI_RUNTIME_HANDOFF_BINDING_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so no change carries over. The three variables from SetUp have
    // to survive each exchange, since nothing sets them again here.
    nlohmann::ordered_json reply = valid_reply();
    c.change(reply);
    desktop_.script(reply.dump() + "\n");
    const auto outcome = consume_from_environment();
    EXPECT_EQ(code_of(outcome), c.code);
    if (outcome) {
      ASSERT_TRUE(outcome->has_value());
      EXPECT_EQ((*outcome)->size(), c.count);
    }
  }
}

TEST_F(HandoffExchange, BoundsTheReplyAndItsLines) {
  const std::string reply = valid_reply().dump();
  struct Case {
    const char* name;
    std::string bytes;
    After after;
    const char* code;
  };
  std::string at_limit = reply;
  // Padding with spaces keeps the JSON valid: 16,383 bytes and the LF make 16,384. The next string
  // gets one more space in front of its LF and reaches 16,385.
  at_limit.resize(16383, ' ');
  at_limit += "\n";
  std::string over = at_limit;
  over.insert(over.size() - 1, " ");
  // The oversized replies are refused even when the desktop does not close, so the client stops at
  // the limit and does not wait for the end. Line feeds inside the reply or a second one at its
  // end break the single-line rule. A repeated member is refused even with the same value. A
  // complete line is not enough by itself: without the close, the exchange ends as a failed read.
  const Case cases[] = {
      {"16,384 bytes with the LF", at_limit, After::kClose, ""},
      {"16,385 bytes", over, After::kClose, "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID"},
      {"16,385 bytes, connection kept open", over, After::kKeepOpen,
       "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID"},
      {"sending forever", "", After::kSendForever, "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID"},
      {"pretty-printed", valid_reply().dump(2), After::kClose,
       "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID"},
      {"two LFs", reply + "\n\n", After::kClose, "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID"},
      {"empty", "", After::kClose, "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID"},
      {"repeated member", reply.substr(0, reply.size() - 1) + R"(,"totalSlots":4})", After::kClose,
       "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID"},
      {"answer kept open", reply + "\n", After::kKeepOpen, "CLI_RUNTIME_HANDOFF_READ_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.script(c.bytes, c.after);
    // Only an answer kept open waits out the time-out, and a short one shows it; the rest are
    // decided by the bytes, which the desktop's thread may be slow to send on a busy machine.
    const bool waits_out = std::string_view(c.code) == "CLI_RUNTIME_HANDOFF_READ_FAILED";
    EXPECT_EQ(code_of(consume_from_environment(waits_out ? std::chrono::milliseconds(300)
                                                         : kExchangeTimeout)),
              c.code);
  }
}

TEST_F(HandoffExchange, ChecksTheEnvironmentInOrder) {
  const std::string endpoint = desktop_.endpoint();
  const std::string binding = binding_json().dump();
  // One reply serves the whole table. It carries kNonce, so the 128-byte nonce passes the check of
  // its form and fails later, when the answer does not repeat it.
  desktop_.script(valid_reply().dump());
  struct Case {
    const char* name;
    // No value leaves the variable unset, an empty string sets it to nothing; both are refused for
    // the endpoint.
    std::optional<std::string> endpoint;
    std::optional<std::string> nonce;
    std::optional<std::string> binding;
    const char* code;
  };
  const std::string env = "CLI_RUNTIME_HANDOFF_ENVIRONMENT_INVALID";
  const std::string nonce_code = "CLI_RUNTIME_HANDOFF_NONCE_INVALID";
  const std::string binding_code = "CLI_RUNTIME_HANDOFF_BINDING_INVALID";
  const std::string endpoint_code = "CLI_RUNTIME_HANDOFF_ENDPOINT_INVALID";
  nlohmann::ordered_json eighth = binding_json();
  eighth["extra"] = 1;
  nlohmann::ordered_json zero = binding_json();
  zero["credentialGeneration"] = 0;
  nlohmann::ordered_json text_generation = binding_json();
  text_generation["credentialGeneration"] = "9";
  // The nil UUID has the right form but is not accepted as an identity.
  nlohmann::ordered_json nil = binding_json();
  nil["actorId"] = "00000000-0000-0000-0000-000000000000";
  // Drops the closing brace and appends a second credentialGeneration with the same value, so the
  // repetition itself is what gets refused.
  const std::string repeated =
      binding.substr(0, binding.size() - 1) + R"(,"credentialGeneration":9})";
  // Where two things are wrong, the code shows which check comes first: a tcp endpoint with a
  // 42-byte nonce reports the nonce. The prefix "unix:" has 5 bytes, so 4,091 more reach the
  // accepted 4,096 and 4,092 exceed it. A path too long for a socket address counts as a failed
  // connection, not as an invalid endpoint. White space after the binding is allowed, a second
  // object is not.
  const Case cases[] = {
      {"only the nonce", std::nullopt, kNonce, std::nullopt, env.c_str()},
      {"empty endpoint", "", kNonce, binding, env.c_str()},
      {"endpoint of 4097 bytes", "unix:" + std::string(4092, 'p'), kNonce, binding, env.c_str()},
      {"endpoint of 4096 bytes", "unix:" + std::string(4091, 'p'), kNonce, binding,
       "CLI_RUNTIME_HANDOFF_CONNECT_FAILED"},
      {"endpoint with LF", endpoint + "\n", kNonce, binding, env.c_str()},
      {"endpoint not UTF-8", endpoint + "\xff", kNonce, binding, env.c_str()},
      {"missing binding", endpoint, kNonce, std::nullopt, env.c_str()},
      {"tcp with a 42-byte nonce", "tcp:127.0.0.1:1", std::string(42, 'n'), binding,
       nonce_code.c_str()},
      {"129-byte nonce", endpoint, std::string(129, 'n'), binding, nonce_code.c_str()},
      {"nonce with '='", endpoint, std::string(42, 'n') + "=", binding, nonce_code.c_str()},
      {"nonce with '.'", endpoint, std::string(42, 'n') + ".", binding, nonce_code.c_str()},
      {"128-byte nonce reaches the server", endpoint, std::string(128, 'n'), binding,
       "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID"},
      {"eighth member", endpoint, kNonce, eighth.dump(), binding_code.c_str()},
      {"generation 0", endpoint, kNonce, zero.dump(), binding_code.c_str()},
      {"generation as text", endpoint, kNonce, text_generation.dump(), binding_code.c_str()},
      {"nil UUID", endpoint, kNonce, nil.dump(), binding_code.c_str()},
      {"repeated member", endpoint, kNonce, repeated, binding_code.c_str()},
      {"trailing object", endpoint, kNonce, binding + " {}", binding_code.c_str()},
      {"trailing white space", endpoint, kNonce, binding + " \t ", ""},
      {"tcp endpoint", "tcp:127.0.0.1:1", kNonce, binding, endpoint_code.c_str()},
      {"bare unix:", "unix:", kNonce, binding, endpoint_code.c_str()},
      {"upper-case scheme", "UNIX:" + endpoint.substr(5), kNonce, binding, endpoint_code.c_str()},
      {"path too long for a socket", "unix:/tmp/" + std::string(200, 'p'), kNonce, binding,
       "CLI_RUNTIME_HANDOFF_CONNECT_FAILED"},
      {"nobody listening", "unix:/tmp/dravon-nobody-listens-here", kNonce, binding,
       "CLI_RUNTIME_HANDOFF_CONNECT_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::pair<const char*, const std::optional<std::string>*> variables[] = {
        {"DRAVON_RUNTIME_HANDOFF_ENDPOINT", &c.endpoint},
        {"DRAVON_RUNTIME_HANDOFF_NONCE", &c.nonce},
        {"DRAVON_RUNTIME_HANDOFF_BINDING", &c.binding},
    };
    // Each variable is either set or removed in each round, so nothing is left over from the case
    // before.
    for (const auto& [name, value] : variables) {
      if (value->has_value()) {
        ::setenv(name, (*value)->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    // Each case is decided by what the variables hold or by the desktop's answer, never by the
    // time-out: the exchange's own limit lets a busy machine be slow.
    EXPECT_EQ(code_of(consume_from_environment()), c.code);
  }
}

// 127 further registrations no longer fit in one 16 KiB reply, so the limit is shown on the
// reply reader itself.
TEST(HandoffReply, AcceptsUpTo127FurtherRegistrations) {
  // Goes through the same reader as the environment's binding, so the comparison with the reply
  // runs on a value of the real kind.
  const std::optional<RuntimeHandoffBinding> sent =
      read_binding(nlohmann::json::parse(binding_json().dump()));
  ASSERT_TRUE(sent.has_value());
  for (const int count : {127, 128}) {
    SCOPED_TRACE(count);
    nlohmann::ordered_json reply = valid_reply();
    reply["additionalRegistrations"] = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
      // Counting from 0 to 127 gives ids ending in 100 to 227, all different and none equal to the
      // main one, so the number of entries is the sole reason for a refusal.
      reply["additionalRegistrations"].push_back(registration_json(nth_registration(i)));
    }
    const auto credentials = credentials_from_reply(reply.dump(), kNonce, *sent);
    if (count == 127) {
      ASSERT_TRUE(credentials.has_value());
      // The main registration and 127 additional ones.
      EXPECT_EQ(credentials->size(), 128u);
    } else {
      ASSERT_FALSE(credentials.has_value());
      EXPECT_EQ(credentials.error().code, "CLI_RUNTIME_HANDOFF_RESPONSE_INVALID");
    }
  }
}

// With all three variables missing the call succeeds with an empty optional and contacts nobody. A
// single one that is set, as in the case with only the nonce, is an error instead.
TEST(HandoffEnvironment, NoVariableMeansNoHandoff) {
  for (const char* name : {"DRAVON_RUNTIME_HANDOFF_ENDPOINT", "DRAVON_RUNTIME_HANDOFF_NONCE",
                           "DRAVON_RUNTIME_HANDOFF_BINDING"}) {
    ::unsetenv(name);
  }
  const auto outcome = consume_from_environment();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
}

}  // namespace
}  // namespace dravon::runtime_handoff
