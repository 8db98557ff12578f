/*
 * Copies the arguments after the program name into owned strings and returns run_entry's exit
 * code.
 */
#include <string>
#include <vector>

#include "entry/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // With argc 0, argc - 1 would convert to a huge size, hence the guard.
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return dravon::cli::run_entry(args);
}
