#pragma once

// The built `dravon` against a loopback server standing in for the platform, run in a fresh
// working directory with a clean environment (no proxies).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/render.hpp"
#include "testing/http_test_server.hpp"
#include "testing/process_harness.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::http::e2e {

using Args = std::vector<std::string>;
using Env = std::vector<std::string>;

inline constexpr char kToken[] = "tok-123";
inline constexpr char kTenant[] = "0190A1B2-C3D4-7E5F-AB01-0000000000F0";
inline constexpr char kTenantLower[] = "0190a1b2-c3d4-7e5f-ab01-0000000000f0";

class PlatformE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::canonical(dir_.path());
    work_ = home_ / "work";
    std::filesystem::create_directories(work_);
  }

  // A clean environment with the endpoint, and `extra`.
  testing::ProcessResult run(const Args& args, const Env& extra = {},
                             const std::string& stdin_text = "") const {
    testing::ProcessRequest request;
    request.executable = dravon::testing::dravon_program_path();
    request.args = args;
    request.env = {"HOME=" + home_.string(), "DRAVON_CONFIG_DIR=" + (home_ / "config").string(),
                   "LANG=C.UTF-8", "DRAVON_ENDPOINT=" + server_.base_url()};
    request.env.insert(request.env.end(), extra.begin(), extra.end());
    request.stdin_text = stdin_text;
    request.working_directory = work_.string();
    auto result = testing::run_process(request);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.spawn_failed);
    return result;
  }

  static Env signed_in() {
    return {std::string("DRAVON_TOKEN=") + kToken, std::string("DRAVON_TENANT=") + kTenant};
  }

  // What the program prints for a successful table, in either form.
  static std::string shown(const cli::ApiResponse& response, bool json) {
    return cli::render_response(response, json) + "\n";
  }

  // An adapter failure as the pipeline reports it.
  static std::string adapter_error(const std::string& code) {
    return "错误 [" + code + "] 请求未完成，请根据稳定错误码处理\n";
  }

  test::TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path work_;
  testing::HttpTestServer server_;
};

}  // namespace dravon::http::e2e
