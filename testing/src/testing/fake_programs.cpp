/*
 * Joins a program's name to the fakes folder, without checking the result exists.
 */
#include "testing/fake_programs.hpp"

#include "testing/tree_paths.hpp"

namespace dravon::testing {

std::string fake_program_path(std::string_view name) {
  return std::string(fakes_dir()) + "/" + std::string(name);
}

}  // namespace dravon::testing
