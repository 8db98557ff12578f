// Prints knowledge::sha256_file_hex of one file, like sha256sum, for whole-process timing.
#include <cstdio>

#include "lease/knowledge.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto digest = dravon::knowledge::sha256_file_hex(argv[1]);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().message().c_str());
    return 1;
  }
  std::printf("%s  %s\n", digest->c_str(), argv[1]);
  return 0;
}
