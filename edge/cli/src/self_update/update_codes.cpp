/*
 * Turns an UpdateCode into the CliError that the `update` family reports. Both update_error
 * overloads hand the same constant table to cli::table_error and differ only in where the message
 * comes from: the row itself or the caller. The table follows the order of the enumeration, which
 * is checked while compiling, so a forgotten or misplaced row stops the build.
 */
#include "self_update/update_codes.hpp"

#include "base/code_table.hpp"

namespace dravon::update {
namespace {

using UpdateCodeRow = cli::CodeRow<UpdateCode>;

// A row holds the code, its stable text, its message and its exit code. An empty message marks a
// code whose caller must say what was wrong, such as kManifestInvalid. Only kRollbackDenied exits
// with 5.
constexpr UpdateCodeRow kUpdateCodes[] = {
    {UpdateCode::kSourceRequired, "CLI_UPDATE_SOURCE_REQUIRED",
     "未配置 CLI 更新源；请先运行 setup self-host，或设置 DRAVON_CLI_UPDATE_BASE_URL", 2},
    {UpdateCode::kSourceDenied, "CLI_UPDATE_SOURCE_DENIED",
     "CLI 更新源必须是无凭据的 HTTP/HTTPS 根地址", 2},
    {UpdateCode::kManifestFetchFailed, "CLI_UPDATE_MANIFEST_FETCH_FAILED",
     "无法从发布源取得 CLI 更新清单", 6},
    {UpdateCode::kManifestInvalid, "CLI_UPDATE_MANIFEST_INVALID", "", 1},
    {UpdateCode::kArtifactNotFound, "CLI_UPDATE_ARTIFACT_NOT_FOUND",
     "更新清单没有当前平台与处理器架构的唯一 CLI 制品", 1},
    {UpdateCode::kArtifactInvalid, "CLI_UPDATE_ARTIFACT_INVALID", "当前平台的 CLI 更新制品字段无效",
     1},
    {UpdateCode::kVersionInvalid, "CLI_UPDATE_VERSION_INVALID", "", 1},
    {UpdateCode::kRollbackDenied, "CLI_UPDATE_ROLLBACK_DENIED", "", 5},
    {UpdateCode::kTargetInvalid, "CLI_UPDATE_TARGET_INVALID", "", 1},
    {UpdateCode::kTempFailed, "CLI_UPDATE_TEMP_FAILED", "", 1},
    {UpdateCode::kDownloadFailed, "CLI_UPDATE_DOWNLOAD_FAILED", "CLI 更新包下载失败", 6},
    {UpdateCode::kDownloadIncomplete, "CLI_UPDATE_DOWNLOAD_INCOMPLETE", "", 1},
    {UpdateCode::kHashFailed, "CLI_UPDATE_HASH_FAILED", "无法校验 CLI 更新包摘要", 1},
    {UpdateCode::kHashMismatch, "CLI_UPDATE_HASH_MISMATCH", "CLI 更新包 SHA-256 与发布清单不一致",
     1},
    {UpdateCode::kExtractorUnavailable, "CLI_UPDATE_EXTRACTOR_UNAVAILABLE",
     "无法启动 CLI 更新包解压工具", 1},
    {UpdateCode::kExtractFailed, "CLI_UPDATE_EXTRACT_FAILED", "CLI 更新包解压失败", 1},
    {UpdateCode::kPackageInvalid, "CLI_UPDATE_PACKAGE_INVALID", "", 1},
    {UpdateCode::kNodeRequired, "CLI_UPDATE_NODE_REQUIRED", "CLI 更新需要 Node.js 22 或更高版本",
     1},
    {UpdateCode::kInstallerFailed, "CLI_UPDATE_INSTALLER_FAILED", "无法启动 CLI 更新安装器", 1},
    {UpdateCode::kInstallFailed, "CLI_UPDATE_INSTALL_FAILED",
     "CLI 更新安装器执行失败，原版本未被确认为已替换", 1},
    {UpdateCode::kVerifyFailed, "CLI_UPDATE_VERIFY_FAILED", "", 1},
    {UpdateCode::kHelperFailed, "CLI_UPDATE_HELPER_FAILED", "", 1},
    {UpdateCode::kRollbackNotAvailable, "CLI_UPDATE_ROLLBACK_NOT_AVAILABLE",
     "没有可用的上一个 CLI 版本", 1},
    {UpdateCode::kRollbackInvalid, "CLI_UPDATE_ROLLBACK_INVALID",
     "CLI 回滚备份不完整或文件类型无效", 1},
    {UpdateCode::kRollbackFailed, "CLI_UPDATE_ROLLBACK_FAILED", "", 1},
    {UpdateCode::kRollbackVerifyFailed, "CLI_UPDATE_ROLLBACK_VERIFY_FAILED",
     "CLI 已执行回滚，但无法验证恢复后的版本", 1},
    {UpdateCode::kArgumentInvalid, "CLI_UPDATE_ARGUMENT_INVALID",
     "update 命令不接受位置参数或局部选项", 2},
    {UpdateCode::kActionUnavailable, "CLI_UPDATE_ACTION_UNAVAILABLE", "当前更新操作不可用", 2},
};

// A new code needs its enumerator and its row at the same position, both before
// kActionUnavailable, or this fails.
static_assert(code_table::covers_in_order(kUpdateCodes, &UpdateCodeRow::code, kLastUpdateCode),
              "one row per UpdateCode, in the enumeration's order");

}  // namespace

// For rows with a message; one with an empty message has no text to give here.
cli::CliError update_error(UpdateCode code) { return cli::table_error(kUpdateCodes, code); }

// The row still supplies the code text and the exit code.
cli::CliError update_error(UpdateCode code, std::string_view message) {
  return cli::table_error(kUpdateCodes, code, message);
}

}  // namespace dravon::update
