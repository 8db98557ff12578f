/*
 * Sets up runnable fake agents and reads back what they logged. The scenario and the logs are
 * found by adding a suffix to the program's path, so the path returned by an install is what the
 * reading methods take. A log that does not exist reads as empty.
 */
#include "testing/fake_agent.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/fake_programs.hpp"

namespace dravon::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

}  // namespace

FakeAgentDir::FakeAgentDir() {
  if (::chmod(dir_.path().c_str(), 0755) != 0) std::abort();
  root_ = fs::canonical(dir_.path());
}

fs::path FakeAgentDir::install(std::string_view name, std::string_view scenario) const {
  return install_at(fs::path(std::string(name)), scenario);
}

fs::path FakeAgentDir::install_at(const fs::path& relative, std::string_view scenario) const {
  const fs::path target = root_ / relative;
  fs::path directory = root_;
  // Goes part by part so that each directory it creates gets 0755 whatever the umask; for
  // "a/b/agent" that is a, then a/b. Existing directories keep their mode.
  for (const fs::path& part : relative.parent_path()) {
    directory /= part;
    if (!fs::exists(directory)) {
      fs::create_directory(directory);
      ::chmod(directory.c_str(), 0755);
    }
  }
  // Installing again at the same path replaces program and scenario, but leaves earlier logs in
  // place.
  fs::copy_file(fake_program_path("fake_agent"), target, fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  std::ofstream(target.string() + ".scenario") << scenario;
  return target;
}

std::vector<std::string> FakeAgentDir::stdin_lines(const fs::path& agent) {
  return lines_of(agent.string() + ".stdin");
}

std::vector<std::string> FakeAgentDir::starts(const fs::path& agent) {
  return lines_of(agent.string() + ".starts");
}

std::string FakeAgentDir::dump(const fs::path& agent) {
  std::ifstream file(agent.string() + ".dump");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace dravon::testing
