#pragma once

#include <string>
#include <string_view>

namespace dravon::testing {

// Absolute path of a fake program built for the tests (see testing/fakes).
[[nodiscard]] std::string fake_program_path(std::string_view name);

}  // namespace dravon::testing
