/*
 * Checks the rules for a hand-off binding in-process: which identifier texts count, when a whole
 * binding is refused, how it is flattened into JSON and read back, and which environment variables
 * request a hand-off. The binding tests start from one valid value and break a single part at a
 * time, so a refusal can be traced to that part.
 */
#include "bridges/runtime_handoff.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.hpp"

namespace dravon::runtime_handoff {
namespace {

// The identifiers mix versions 1, 4, 7 and 8, the variant digits 8, 9, a and b, and both letter
// cases. The generation is 1 because 0 is refused.
RuntimeHandoffBinding valid_binding() {
  return {"0190a5b0-0000-7000-8000-000000000001",
          "0190A5B0-0000-7000-8000-000000000002",
          "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
          "0190a5b0-0000-8000-b000-000000000004",
          "0190a5b0-0000-4000-9000-000000000005",
          "0190a5b0-0000-7000-A000-000000000006",
          1};
}

TEST(RuntimeHandoff, CanonicalUuidsAcceptVersionsOneToEight) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The version is the first digit of the third group and must be 1 to 8; the variant is the first
  // digit of the fourth and must be 8, 9, a or b in either case. So 7000-8000 passes, while
  // 9000-8000 and 7000-c000 fail.
  const Case cases[] = {
      {"0190a5b0-0000-7000-8000-000000000001", true},
      {"0190A5B0-ABCD-1000-B000-00000000000F", true},
      {"0190a5b0-0000-8000-a000-000000000001", true},
      {"00000000-0000-0000-0000-000000000000", false},  // version 0
      {"0190a5b0-0000-9000-8000-000000000001", false},  // version 9
      {"0190a5b0-0000-7000-c000-000000000001", false},  // variant c
      {"0190a5b0-0000-7000-8000-00000000001", false},   // 35 bytes
      {"0190a5b0-0000-7000-8000-0000000000001", false},
      {"0190a5b0_0000-7000-8000-000000000001", false},
      {"0190a5g0-0000-7000-8000-000000000001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_uuid(c.text), c.valid);
  }
}

TEST(RuntimeHandoff, BindingValidationChecksEveryIdentifierAndTheGeneration) {
  EXPECT_TRUE(validate_binding(valid_binding()).has_value());
  RuntimeHandoffBinding zero = valid_binding();
  zero.credential_generation = 0;
  const auto refused = validate_binding(zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (cli::CliError{"CLI_RUNTIME_HANDOFF_BINDING_INVALID",
                                            "Desktop RuntimeRegistration 本机交接失败", 3}));
  for (auto field :
       {&RuntimeHandoffBinding::tenant_id, &RuntimeHandoffBinding::workspace_id,
        &RuntimeHandoffBinding::actor_id, &RuntimeHandoffBinding::logical_runtime_id,
        &RuntimeHandoffBinding::registration_id, &RuntimeHandoffBinding::process_boot_id}) {
    // A fresh copy each time, so the one replaced identifier is the sole reason for the refusal.
    RuntimeHandoffBinding bad = valid_binding();
    bad.*field = "not-a-uuid";
    EXPECT_FALSE(validate_binding(bad).has_value()) << bad.*field;
  }
}

TEST(RuntimeHandoff, FlattenedBindingIsWrittenInOrderAndReadBack) {
  // The ordered type keeps members as they were inserted, which is what lets the dump below check
  // the order.
  nlohmann::ordered_json object;
  // A member present beforehand has to survive in front, so the binding is added to the object and
  // does not replace it. Reading back must then ignore it.
  object["own"] = 1;
  write_binding(object, valid_binding());
  EXPECT_EQ(object.dump(),
            "{\"own\":1,\"tenantId\":\"0190a5b0-0000-7000-8000-000000000001\","
            "\"workspaceId\":\"0190A5B0-0000-7000-8000-000000000002\","
            "\"actorId\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\","
            "\"logicalRuntimeId\":\"0190a5b0-0000-8000-b000-000000000004\","
            "\"registrationId\":\"0190a5b0-0000-4000-9000-000000000005\","
            "\"processBootId\":\"0190a5b0-0000-7000-A000-000000000006\","
            "\"credentialGeneration\":1}");
  EXPECT_EQ(read_binding(nlohmann::json::parse(object.dump())), valid_binding());

  // The generation has to be a non-negative JSON integer: a negative, a fraction and a number in
  // quotes are each refused.
  const std::pair<const char*, nlohmann::json> broken[] = {
      {"tenantId", 5},
      {"credentialGeneration", -1},
      {"credentialGeneration", 1.5},
      {"credentialGeneration", "1"},
  };
  for (const auto& [member, value] : broken) {
    SCOPED_TRACE(member);
    nlohmann::json copy = nlohmann::json::parse(object.dump());
    copy[member] = value;
    EXPECT_EQ(read_binding(copy), std::nullopt);
    // A missing member has the same result as one of the wrong type: no binding at all, not a
    // partly filled one.
    copy.erase(member);
    EXPECT_EQ(read_binding(copy), std::nullopt);
  }
}

TEST(RuntimeHandoff, RequestedByAnyVariableEvenEmpty) {
  // The test process may have inherited these variables, so they are cleared before the negative
  // check.
  for (const char* name : {"DRAVON_RUNTIME_HANDOFF_ENDPOINT", "DRAVON_RUNTIME_HANDOFF_NONCE",
                           "DRAVON_RUNTIME_HANDOFF_BINDING"}) {
    ::unsetenv(name);
  }
  EXPECT_FALSE(requested());
  for (const char* name : {"DRAVON_RUNTIME_HANDOFF_ENDPOINT", "DRAVON_RUNTIME_HANDOFF_NONCE",
                           "DRAVON_RUNTIME_HANDOFF_BINDING"}) {
    SCOPED_TRACE(name);
    ::setenv(name, "", 1);
    // Each variable is set alone and removed before the next, so one is enough and no other can be
    // the cause.
    EXPECT_TRUE(requested());
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace dravon::runtime_handoff
