#pragma once

#include <filesystem>
#include <fstream>
#include <string>

// The device.json of a runner registered with the loopback platform at `url`, as the worker
// benchmarks start their `daemon foreground` with it.
namespace bench {

inline void write_device_file(const std::filesystem::path& file, const std::string& url) {
  std::ofstream(file)
      << R"({"serverUrl":")" << url << R"(","appUrl":")" << url
      << R"(","tenantId":"0190a5b0-0000-7000-8000-000000000001",)"
      << R"("workspaceId":"0190a5b0-0000-7000-8000-000000000002",)"
      << R"("runnerId":"0190a5b0-0000-7000-8000-000000000003",)"
      << R"("runnerSecret":"rs_0123456789abcdef0123456789abcdef",)"
      << R"("deviceFingerprint":"dravon-device-v2-0190a5b000007000800000000000000a",)"
      << R"("devicePublicKey":"dravon-device-public-v1:dravon-device-v2-0190a5b000007000800000000000000a",)"
      << R"("desktopManaged":false})";
}

}  // namespace bench
