/*
 * Builds paths from macros set at compile time; a relative path is joined to the source root.
 */
#include "testing/tree_paths.hpp"

namespace dravon::testing {

std::filesystem::path source_tree_path(std::string_view relative) {
  return std::filesystem::path(DRAVON_SOURCE_ROOT) / relative;
}

const char* dravon_program_path() { return DRAVON_PROGRAM; }

const char* fakes_dir() { return DRAVON_FAKES_DIR; }

}  // namespace dravon::testing
