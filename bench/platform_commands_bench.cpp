// Whole `dravon` processes against a loopback platform.
//   platform_commands_bench <dravon> comment    median wall time of `comment create` against
//                                               `version`, alternated in the same run (target:
//                                               at most 3 times)
//   platform_commands_bench <dravon> upload     peak resident memory of uploading 100 MiB
//   platform_commands_bench <dravon> download   peak resident memory of downloading 100 MiB
//                                               (target for both: under 32 MB)
// Each mode runs in its own process, so that the children's peak is this mode's alone.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/http_test_server.hpp"
#include "testing/platform_answers.hpp"
#include "testing/process_harness.hpp"

namespace {

namespace fs = std::filesystem;
using dravon::testing::HttpTestServer;
using dravon::testing::ProcessRequest;
using dravon::testing::RecordedRequest;
using dravon::testing::ScriptedResponse;

constexpr char kTenant[] = "0190a1b2-c3d4-7e5f-ab01-0000000000f0";
constexpr char kWorkspace[] = "0190a1b2-c3d4-7e5f-ab01-0000000000a1";
constexpr char kWorkItem[] = "0190a1b2-c3d4-7e5f-ab01-0000000000a2";
constexpr char kUploadId[] = "0190a1b2-c3d4-7e5f-ab01-0000000000a3";
constexpr std::uint64_t kSize = 100ull * 1024 * 1024;
constexpr double kMaxRatio = 3.0;
constexpr long kMaxPeakKib = 32 * 1000 * 1000 / 1024;  // 32 MB

std::string g_dravon;

ProcessRequest command(const HttpTestServer& server, std::vector<std::string> args,
                       const fs::path& directory) {
  ProcessRequest request;
  request.executable = g_dravon;
  request.args = std::move(args);
  request.env = {"HOME=" + directory.string(),
                 "LANG=C.UTF-8",
                 "DRAVON_ENDPOINT=" + server.base_url(),
                 "DRAVON_TOKEN=bench-token",
                 std::string("DRAVON_TENANT=") + kTenant,
                 std::string("DRAVON_WORKSPACE_ID=") + kWorkspace,
                 std::string("DRAVON_WORK_ITEM_ID=") + kWorkItem};
  request.working_directory = directory.string();
  request.timeout = std::chrono::seconds(300);
  return request;
}

bool succeeded(const dravon::testing::ProcessResult& result) {
  if (result.exit_code == 0) return true;
  std::fprintf(stderr, "command failed (%d): %s\n", result.exit_code, result.stderr_text.c_str());
  return false;
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

long children_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

fs::path scratch() {
  const fs::path directory =
      fs::temp_directory_path() / ("dravon-commands-bench-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  return directory;
}

int comment(const fs::path& directory) {
  constexpr int kRuns = 100;
  HttpTestServer server;
  server.set_handler([](const RecordedRequest&) {
    return ScriptedResponse::json(201, dravon_contracts_client::fixtures::kCommentFull);
  });
  const auto version = command(server, {"version"}, directory);
  const auto create = command(server,
                              {"comment", "create", kWorkItem, "--body",
                               "hi [@A](mention://agent/" + std::string(kUploadId) + ")"},
                              directory);
  std::vector<double> version_ms;
  std::vector<double> create_ms;
  for (int i = 0; i < kRuns; ++i) {
    for (auto [request, samples] :
         {std::pair{&version, &version_ms}, std::pair{&create, &create_ms}}) {
      const auto start = std::chrono::steady_clock::now();
      if (!succeeded(dravon::testing::run_process(*request))) return 1;
      samples->push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  const double ratio = median_ms(create_ms) / median_ms(version_ms);
  std::printf(
      "comment create: median %.2f ms, version: median %.2f ms, ratio %.2f (target <= %.0f): %s\n",
      median_ms(create_ms), median_ms(version_ms), ratio, kMaxRatio,
      ratio <= kMaxRatio ? "met" : "NOT met");
  return ratio <= kMaxRatio ? 0 : 1;
}

int report_peak(const char* what) {
  const long peak = children_peak_kib();
  std::printf("%s of 100 MiB: peak RSS of dravon %.1f MB (target < 32 MB): %s\n", what,
              static_cast<double>(peak) * 1024 / 1e6, peak < kMaxPeakKib ? "met" : "NOT met");
  return peak < kMaxPeakKib ? 0 : 1;
}

int upload(const fs::path& directory) {
  {
    std::ofstream file(directory / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'u');
    for (std::uint64_t i = 0; i < kSize / block.size(); ++i) file << block;
  }
  HttpTestServer server;
  server.set_handler([](const RecordedRequest& request) {
    if (request.target.ends_with("/uploads:authorize")) {
      return ScriptedResponse::json(200, std::string(R"({"uploadId":")") + kUploadId +
                                             R"(","uploadUri":"/v1/files/uploads/)" + kUploadId +
                                             "/content?token=" + std::string(64, 'e') +
                                             R"(","expiresAt":"t","maximumLength":104857600})");
    }
    if (request.method == "PUT") return ScriptedResponse::text(200, "");
    return ScriptedResponse::json(
        200, R"({"id":"f","tenantId":"t","ownerActorId":"a","ownerType":"WORK_ITEM","ownerId":"w",)"
             R"("fileName":"big.bin","mediaType":"application/octet-stream","length":1,)"
             R"("sha256":"x","previewState":"NONE","version":1,"createdAt":"t"})");
  });
  if (!succeeded(dravon::testing::run_process(
          command(server, {"attachment", "upload", "big.bin"}, directory)))) {
    return 1;
  }
  return report_peak("upload");
}

int download(const fs::path& directory) {
  HttpTestServer server;
  const std::string blob = server.url("/blobs/big");
  server.set_handler([blob](const RecordedRequest& request) {
    if (request.target == "/blobs/big") {
      return ScriptedResponse::filled(200, kSize, ScriptedResponse::Framing::Chunked);
    }
    return ScriptedResponse::json(200, R"({"contentUri":")" + blob + R"(","expiresAt":"t"})");
  });
  if (!succeeded(dravon::testing::run_process(command(
          server, {"attachment", "download", kUploadId, "--output", "got/big.bin"}, directory)))) {
    return 1;
  }
  return report_peak("download");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dravon> comment|upload|download\n", argv[0]);
    return 2;
  }
  g_dravon = argv[1];
  const std::string mode = argv[2];
  const fs::path directory = scratch();
  int status = 2;
  if (mode == "comment") status = comment(directory);
  if (mode == "upload") status = upload(directory);
  if (mode == "download") status = download(directory);
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  return status;
}
