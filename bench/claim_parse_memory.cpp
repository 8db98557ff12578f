// Peak resident memory of parsing one large claim answer (mostly knowledge content).
//   claim_parse_memory generate FILE MIB   writes a claim answer of about MIB mebibytes
//   claim_parse_memory parse FILE          parses it and reports peak RSS against its size
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/base64.hpp"
#include "lease/claim.hpp"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

int generate(const char* path, long mebibytes) {
  std::ofstream out(path, std::ios::binary);
  out << R"({"attemptId":"a","fencingToken":1,"signedManifest":"m","knowledge":[)";
  const std::string chunk(3 << 20, 'k');  // 3 MiB of content, 4 MiB of Base64
  const std::string encoded = dravon::base64::encode(chunk);
  const long files = mebibytes / 4;
  for (long i = 0; i < files; ++i) {
    if (i > 0) out << ',';
    out << R"({"targetRelativePath":"skills/f)" << i << R"(.md","sha256":")" << std::string(64, 'a')
        << R"(","content":")" << encoded << "\"}";
  }
  out << "]}";
  return out ? 0 : 1;
}

int parse(const char* path) {
  // Read straight into one string so that only the answer itself is resident beforehand.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string body(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  const long before = peak_rss_kib();
  auto lease = dravon::control_plane::parse_claim(body);
  if (!lease || !lease->has_value()) {
    std::fprintf(stderr, "claim not parsed\n");
    return 1;
  }
  const long peak = peak_rss_kib();
  const double size_kib = static_cast<double>(body.size()) / 1024.0;
  std::printf("answer %.1f MiB, %zu knowledge files; peak RSS %.1f MiB (%.1f MiB before parsing)\n",
              size_kib / 1024.0, (*lease)->knowledge.size(), peak / 1024.0, before / 1024.0);
  std::printf("peak RSS / answer size = %.2f (target < 4)\n", peak / size_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "generate") return generate(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "parse") return parse(argv[2]);
  std::fprintf(stderr, "usage: %s generate FILE MIB | parse FILE\n", argv[0]);
  return 2;
}
