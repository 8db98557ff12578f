#include "testing/fake_programs.hpp"

namespace dravon::testing {

std::string fake_program_path(std::string_view name) {
  return std::string(DRAVON_FAKES_DIR) + "/" + std::string(name);
}

}  // namespace dravon::testing
