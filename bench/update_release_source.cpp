// A loopback release source for the update benchmark: serves the files below a directory at their
// relative paths, prints its base URL, and stops when standard input closes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/http_test_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  dravon::testing::HttpTestServer server;
  server.set_handler([&](const dravon::testing::RecordedRequest& request) {
    const std::filesystem::path file = root / request.target.substr(1);
    std::ifstream in(file, std::ios::binary);
    if (!in) return dravon::testing::ScriptedResponse::text(404, "missing");
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return dravon::testing::ScriptedResponse::text(200, std::move(body),
                                                   "application/octet-stream");
  });
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
