/*
 * Finds recorded agent output by joining a relative name to the fixture directory in the source
 * tree, and reads it whole.
 */
#include "testing/agent_fixtures.hpp"

#include "testing/file_fixtures.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::testing {

std::filesystem::path agent_fixture_path(std::string_view relative) {
  return source_tree_path("testing/fixtures/agents") / relative;
}

std::string read_agent_fixture(std::string_view relative) {
  return read_file(agent_fixture_path(relative));
}

}  // namespace dravon::testing
