/*
 * Turns the `development` JSON of a claim into a checked value, derives a digest and a JSON
 * context from it, and can add database settings from a host file to that context. Control runs
 * from `parse` to `context`, whose compact text is then the input of
 * `attach_host_database_configuration`. The two ends meet in the `binding` object: `context`
 * writes the five keys by which a grant is later selected. Failures come back as message values,
 * and no state is kept between calls.
 */
#include "lease/development_input.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>

#include "base/hex.hpp"
#include "base/json_access.hpp"
#include "base/proof_headers.hpp"
#include "base/proof_text.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"

namespace dravon::development_input {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
// The first four names line up by index with the `texts` array in `parse`, so reordering them
// would store values in the wrong fields. `length` stays last because it is read separately as a
// number.
constexpr std::array<const char*, 5> kMembers = {"repositoryRef", "baseCommit", "inputFileId",
                                                 "sha256", "length"};
constexpr std::array<const char*, 5> kBindingKeys = {"repositoryRef", "workItemId", "attemptId",
                                                     "fencingToken", "authorizationDigest"};

// Text that does not decode as UTF-8 counts as having a control character, so one call rejects
// both.
bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = utf8::decode_at(text, pos);
    if (!c || utf8::is_control(*c)) return true;
  }
  return false;
}

// JSON equality in which an integer never equals a floating-point number.
bool same_json(const Json& a, const Json& b) {
  // Plain JSON equality would take 7 and 7.0 as equal; here one side is an integer and the other
  // is not, so they differ. This runs before the type comparison because signed and unsigned
  // integers have different types yet may hold the same value.
  const bool a_int = a.is_number_integer();
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) return a_int && b_int && a == b;
  if (a.type() != b.type()) return false;
  // Containers are walked by hand so that the integer rule also holds for numbers nested inside
  // them.
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves that the key sets are the same.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A key missing on one side only is a mismatch. A context built by `context` carries all five
// keys, so a grant that leaves one out does not match it.
bool binding_matches(const Json& grant, const Json& context) {
  const Json* grant_binding = json::member_at(grant, "binding");
  if (grant_binding == nullptr || !grant_binding->is_object()) return false;
  const Json* context_binding = json::member_at(context, "binding");
  for (const char* key : kBindingKeys) {
    const Json* left = json::member_at(*grant_binding, key);
    const Json* right =
        context_binding == nullptr ? nullptr : json::member_at(*context_binding, key);
    if ((left == nullptr) != (right == nullptr)) return false;
    if (left != nullptr && !same_json(*left, *right)) return false;
  }
  return true;
}

// True when the path is `root` or lies below it, compared component by component.
bool inside(const fs::path& path, const fs::path& root) {
  // Comparing components rather than characters keeps /work/run2 out of /work/run: "run2" and
  // "run" differ as whole names. Both paths must already be canonical, since links and ".." are
  // not resolved here.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool under_repository(const fs::path& path) {
  for (fs::path dir = path;; dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) return true;
    // The root directory is its own parent, which ends the walk after the root has been probed
    // too.
    if (dir == dir.parent_path()) return false;
  }
}

}  // namespace

std::expected<std::optional<DevelopmentInput>, Message> DevelopmentInput::parse(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return std::unexpected("开发输入不是对象");
  // The size test together with the name test below admits exactly the five members, and it lets
  // the later `at` calls rely on their presence.
  if (value.size() != kMembers.size()) return std::unexpected("开发输入包含未知字段或缺少冻结字段");
  for (const char* name : kMembers) {
    if (!value.contains(name)) return std::unexpected("开发输入包含未知字段或缺少冻结字段");
  }
  DevelopmentInput input;
  std::string* texts[] = {&input.repository_ref, &input.base_commit, &input.input_file_id,
                          &input.sha256};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& v = value.at(kMembers[i]);
    if (!v.is_string()) return std::unexpected(std::string("开发输入缺少 ") + kMembers[i]);
    *texts[i] = v.get<std::string>();
  }
  const auto length = json::as_u64(value.at("length"));
  if (!length || *length < 1 || *length > kMaxSafeInteger) {
    return std::unexpected("开发输入长度无效");
  }
  input.length = *length;
  // Trimming serves only the blank test; the reference is stored with its surrounding spaces, and
  // these enter the digest and the context.
  const bool valid = !utf8::trim(input.repository_ref).empty() &&
                     !has_control(input.repository_ref) &&
                     (input.base_commit.size() == 40 || input.base_commit.size() == 64) &&
                     hex::is_lower(input.base_commit) && hex::is_lower_sha256(input.sha256) &&
                     text_forms::is_uuid(input.input_file_id);
  if (!valid) return std::unexpected("开发输入清单无效");
  return input;
}

// Covers the input alone and nothing of the attempt, so the same input gives the same digest under
// a new fencing token. The length goes in as decimal text.
std::string DevelopmentInput::digest() const {
  proof_text::CanonicalText text(proof_headers::kDevelopmentInputDigest);
  text.field("repositoryRef", repository_ref)
      .field("baseCommit", base_commit)
      .field("inputFileId", input_file_id)
      .field("sha256", sha256)
      .field("length", std::to_string(length));
  return text.sha256_hex();
}

std::expected<std::string, Message> DevelopmentInput::context(
    std::string_view work_item_id, std::string_view attempt_id, std::uint64_t fencing_token,
    std::string_view authorization_digest,
    std::optional<std::uint64_t> source_fencing_token) const {
  if (!text_forms::is_uuid(work_item_id) || !text_forms::is_uuid(attempt_id) ||
      !hex::is_lower_sha256(authorization_digest) || fencing_token < 1 ||
      fencing_token > kMaxSafeInteger) {
    return std::unexpected("开发执行绑定无效");
  }
  // A source must be an earlier generation: with fencing token 5, sources 1 to 4 pass and 5 is
  // refused. With fencing token 1 no source can pass.
  if (source_fencing_token &&
      (*source_fencing_token < 1 || *source_fencing_token >= fencing_token)) {
    return std::unexpected("开发恢复来源代次无效");
  }
  Json context = Json::object();
  context["binding"] = {{"attemptId", attempt_id},
                        {"authorizationDigest", authorization_digest},
                        {"fencingToken", fencing_token},
                        {"repositoryRef", repository_ref},
                        {"workItemId", work_item_id}};
  context["input"] = {{"baseCommit", base_commit},
                      {"inputFileId", input_file_id},
                      {"length", length},
                      {"repositoryRef", repository_ref},
                      {"sha256", sha256}};
  // The key is written even without a source, as null, so its presence does not tell whether there
  // is one.
  context["sourceFencingToken"] =
      source_fencing_token ? Json(*source_fencing_token) : Json(nullptr);
  return json::dump_compact(context);
}

std::expected<std::string, Message> attach_host_database_configuration(
    std::string_view context, const std::optional<fs::path>& configuration_path,
    const fs::path& execution_root) {
  if (!configuration_path) return std::string(context);
  const fs::path& path = *configuration_path;
  if (!path.is_absolute()) return std::unexpected("开发数据库宿主配置必须使用绝对路径");
  struct stat st {};
  // `lstat` does not follow a link in the last component, so a symbolic link is refused below as
  // not being a regular file.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected("开发数据库宿主配置不可读");
  if (!S_ISREG(st.st_mode)) return std::unexpected("开发数据库配置必须为仓库外普通文件");
  std::error_code ec;
  // Links in parent directories are resolved before the location tests, which would otherwise
  // judge the path as spelled and not where the file really lies.
  const fs::path canonical_path = fs::canonical(path, ec);
  if (ec) return std::unexpected("开发数据库配置路径无效");
  const fs::path canonical_root = fs::canonical(execution_root, ec);
  if (ec) return std::unexpected("执行隔离根不存在");
  if (inside(canonical_path, canonical_root) || under_repository(canonical_path)) {
    return std::unexpected("开发数据库配置不得位于源码仓库或执行工作区");
  }

  std::ifstream in(canonical_path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (!in || in.bad()) return std::unexpected("开发数据库宿主配置读取失败");
  auto configuration = json::parse(buffer.str());
  if (!configuration) return std::unexpected("开发数据库宿主配置格式无效");
  const Json* schema = json::member_at(*configuration, "schemaVersion");
  // A missing number reads as an empty optional, which is unequal to 1, so it is refused like a
  // wrong version.
  if (schema == nullptr || json::as_u64(*schema) != 1u) {
    return std::unexpected("开发数据库配置版本不支持");
  }
  auto parsed_context = json::parse(context);
  if (!parsed_context || !parsed_context->is_object()) {
    return std::unexpected("开发执行上下文无效");
  }
  const Json* grants = json::member_at(*configuration, "grants");
  if (grants == nullptr || !grants->is_array()) {
    return std::unexpected("开发数据库配置缺少显式授权");
  }
  const Json* match = nullptr;
  for (const Json& grant : *grants) {
    if (!binding_matches(grant, *parsed_context)) continue;
    // The loop goes on after a first match so that a second one is an error, and the order of
    // grants never decides which database is used.
    if (match != nullptr) return std::unexpected("开发数据库宿主授权重复");
    match = &grant;
  }
  // Finding no matching grant is not an error: the context is returned without a database being
  // added. From a match only `database` is copied, replacing a member of that name in the context.
  if (match != nullptr) {
    const Json* database = json::member_at(*match, "database");
    if (database == nullptr || !database->is_object()) {
      return std::unexpected("开发数据库授权缺少连接配置");
    }
    (*parsed_context)["database"] = *database;
  }
  return json::dump_compact(*parsed_context);
}

}  // namespace dravon::development_input
