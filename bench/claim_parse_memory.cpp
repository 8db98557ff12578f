// Peak resident memory of parsing one large claim answer, against the answer's size.
//   claim_parse_memory generate FILE MIB [SHAPE]   writes a claim answer of about MIB mebibytes
//   claim_parse_memory parse FILE [tree]            parses it and reports peak RSS / answer size
// SHAPE is what fills the answer: "knowledge" (the default: knowledge files, all read), or an
// unknown member holding "string" (one string), "numbers" (many small numbers) or "objects" (deep
// small objects). With "tree" the answer is read into a whole JSON tree instead of a claim, the
// baseline a reader that builds everything would have.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "lease/claim.hpp"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

constexpr const char* kHead = R"({"attemptId":"a","fencingToken":1,"signedManifest":"m",)";

void knowledge(std::ofstream& out, long mebibytes) {
  out << kHead << R"("knowledge":[)";
  const std::string chunk(3 << 20, 'k');  // 3 MiB of content, 4 MiB of Base64
  const std::string encoded = dravon::base64::encode(chunk);
  const long files = mebibytes / 4;
  for (long i = 0; i < files; ++i) {
    if (i > 0) out << ',';
    out << R"({"targetRelativePath":"skills/f)" << i << R"(.md","sha256":")" << std::string(64, 'a')
        << R"(","content":")" << encoded << "\"}";
  }
  out << "]}";
}

// An unknown member filled with `size` bytes of one repeated piece.
void unknown(std::ofstream& out, long mebibytes, const std::string& open, const std::string& piece,
             const std::string& separator, const std::string& close) {
  out << kHead << R"("unknownMember":)" << open;
  const long size = mebibytes << 20;
  std::string block;
  while (static_cast<long>(block.size()) < (1 << 20)) block += piece + separator;
  long written = 0;
  while (written < size) {
    out << block;
    written += static_cast<long>(block.size());
  }
  out << piece << close << "}";
}

int generate(const char* path, long mebibytes, const std::string& shape) {
  std::ofstream out(path, std::ios::binary);
  if (shape == "knowledge") {
    knowledge(out, mebibytes);
  } else if (shape == "string") {
    unknown(out, mebibytes, "\"", "k", "", "\"");
  } else if (shape == "numbers") {
    unknown(out, mebibytes, "[", "1", ",", "]");
  } else if (shape == "objects") {
    const int depth = 100;
    std::string deep;
    for (int i = 0; i < depth; ++i) deep += R"({"a":)";
    deep += "{}";
    deep += std::string(depth, '}');
    unknown(out, mebibytes, "[", deep, ",", "]");
  } else {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    return 2;
  }
  return out ? 0 : 1;
}

int parse(const char* path, bool tree) {
  // Read straight into one string so that only the answer itself is resident beforehand.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string body(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  const long before = peak_rss_kib();
  if (tree) {
    auto value = dravon::json::parse(body);
    if (!value) {
      std::fprintf(stderr, "not JSON: %s\n", value.error().description().c_str());
      return 1;
    }
  } else {
    auto lease = dravon::control_plane::parse_claim(body);
    if (!lease || !lease->has_value()) {
      std::fprintf(stderr, "claim not parsed\n");
      return 1;
    }
  }
  const long peak = peak_rss_kib();
  const double size_kib = static_cast<double>(body.size()) / 1024.0;
  std::printf("answer %.1f MiB read as %s: peak RSS %.1f MiB (%.1f MiB before parsing)\n",
              size_kib / 1024.0, tree ? "a whole tree" : "a claim", peak / 1024.0, before / 1024.0);
  std::printf("peak RSS / answer size = %.2f (target <= 4)\n", peak / size_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && (argc == 4 || argc == 5)) {
    return generate(argv[2], std::atol(argv[3]), argc == 5 ? argv[4] : "knowledge");
  }
  if (command == "parse" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "tree"))) {
    return parse(argv[2], argc == 4);
  }
  std::fprintf(stderr, "usage: %s generate FILE MIB [SHAPE] | parse FILE [tree]\n", argv[0]);
  return 2;
}
