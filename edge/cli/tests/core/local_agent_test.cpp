/*
 * Checks is_local_action against a fixed list for the actions of the agent family, and that the
 * family counts as well as the action name.
 */
#include "core/local_agent.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/families.hpp"

namespace dravon::local_agent {
namespace {

TEST(LocalAgent, LocalActionsAreExactlyTheMachineOnes) {
  const std::string local[] = {"run",     "chat",   "resume", "acp",       "status",
                               "doctor",  "config", "model",  "providers", "setup",
                               "version", "verify", "path"};
  // The loop visits the family's actions, not the list, so a listed name the family lacks would go
  // unseen without this count.
  int local_count = 0;
  for (std::string_view action : commands::family("agent")->actions) {
    cli::Invocation inv;
    inv.family = "agent";
    inv.action = std::string(action);
    const bool expected = std::find(std::begin(local), std::end(local), action) != std::end(local);
    SCOPED_TRACE(inv.action);
    EXPECT_EQ(is_local_action(inv), expected);
    local_count += expected ? 1 : 0;
  }
  EXPECT_EQ(local_count, 13);

  // doctor is local under agent, so the family alone makes this false.
  cli::Invocation other;
  other.family = "setup";
  other.action = "doctor";
  EXPECT_FALSE(is_local_action(other));
}

}  // namespace
}  // namespace dravon::local_agent
