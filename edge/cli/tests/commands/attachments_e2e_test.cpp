// Attachment upload and download end to end, with the files of a real working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "commands/platform_e2e.hpp"
#include "daemon/terminal_run.hpp"
#include "testing/tree_paths.hpp"

namespace dravon::http::e2e {
namespace {

namespace fs = std::filesystem;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Given to the program in upper case, while the expected request targets use the lower-case form
// below, so the identifier has to be normalised on the way.
constexpr char kWorkspace[] = "0190A1B2-C3D4-7E5F-AB01-0000000000A1";
constexpr char kWorkspaceLower[] = "0190a1b2-c3d4-7e5f-ab01-0000000000a1";
constexpr char kWorkItem[] = "0190a1b2-c3d4-7e5f-ab01-0000000000a2";
constexpr char kUploadId[] = "0190a1b2-c3d4-7e5f-ab01-0000000000a3";
constexpr char kFileId[] = "0190a1b2-c3d4-7e5f-ab01-0000000000a4";
// The same identifier as kFileId in upper case; the download test passes this one and expects the
// other in the request.
constexpr char kFileIdUpper[] = "0190A1B2-C3D4-7E5F-AB01-0000000000A4";
const std::string kUploadToken(64, 'e');

void write_file(const fs::path& path, const std::string& content) {
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before a command is started. The parent directory has to exist already.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as empty text, so absence is checked with entry_exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as an entry too.
  return ::lstat(path.c_str(), &st) == 0;
}

// The target expected for a file route, with tenant and workspace in lower case whatever form the
// command was given.
std::string files_path(const std::string& rest) {
  return std::string("/v1/tenants/") + kTenantLower + "/workspaces/" + kWorkspaceLower + "/files/" +
         rest;
}

// The file routes of the platform, each answer adjustable by the test.
struct FakeFiles {
  // Affects only the uploadId member of the authorize answer. The upload URI keeps kUploadId, so a
  // test can spoil the identifier and still let the PUT through.
  std::string upload_id = kUploadId;
  // 100 MiB, as 100 * 1024 * 1024.
  std::int64_t maximum_length = 104857600;
  std::uint16_t put_status = 200;
  // The commit answer uses this name and type regardless of what was uploaded, which lets a test
  // tell the stored values from the sent ones.
  std::string committed_name = "报告 [v1].png";
  std::string committed_type = "image/png";
  std::string content_uri;  // set from the server's address
  // While this is unset, a request for the blob gets the 404 at the end of answer().
  std::function<ScriptedResponse()> blob;
  // The two hooks run while the command waits for its answer, so a test can change the file system
  // between two steps of the command. The server handler already holds the fixture's mutex then,
  // and a hook that called files() would deadlock.
  std::function<void()> before_content_answer;
  std::function<void()> before_authorize_answer;

  // Picks the route by the end of the target or by the method and does not judge the request; the
  // tests compare the recorded requests afterwards. A target that fits no route gets a 404 naming
  // it.
  ScriptedResponse answer(const RecordedRequest& request) {
    const std::string& target = request.target;
    if (target.ends_with("/uploads:authorize")) {
      if (before_authorize_answer) before_authorize_answer();
      return ScriptedResponse::json(
          200, R"({"uploadId":")" + upload_id + R"(","uploadUri":"/v1/files/uploads/)" + kUploadId +
                   "/content?token=" + kUploadToken + R"(","expiresAt":"t","maximumLength":)" +
                   std::to_string(maximum_length) + "}");
    }
    if (request.method == "PUT") return ScriptedResponse::text(put_status, "");
    if (target.ends_with(":commit")) {
      // The length and digest here do not match the uploaded files, so the successful uploads also
      // show that the command does not compare them with its own.
      const nlohmann::json file = {{"id", kFileId},
                                   {"tenantId", "t"},
                                   {"ownerActorId", "a"},
                                   {"ownerType", "WORK_ITEM"},
                                   {"ownerId", kWorkItem},
                                   {"fileName", committed_name},
                                   {"mediaType", committed_type},
                                   {"length", 1},
                                   {"sha256", "x"},
                                   {"previewState", "PENDING"},
                                   {"version", 1},
                                   {"createdAt", "t"}};
      return ScriptedResponse::json(200, file.dump());
    }
    if (target.ends_with("/content")) {
      if (before_content_answer) before_content_answer();
      return ScriptedResponse::json(
          200, R"({"fileId":"f","contentUri":")" + content_uri + R"(","expiresAt":"t"})");
    }
    if (target == "/blobs/f1" && blob) return blob();
    return ScriptedResponse::text(404, "unexpected " + target);
  }
};

// Connects the adjustable answers to the base fixture's server. The handler holds mutex_ for the
// whole of an answer, hooks included, and the tests take it to change files_.
class AttachmentE2e : public PlatformE2e {
 protected:
  void SetUp() override {
    PlatformE2e::SetUp();
    // Needs the server's address, so it comes after the base SetUp, and before the handler that
    // hands the URI out.
    files_.content_uri = server_.url("/blobs/f1");
    server_.set_handler([this](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      return files_.answer(request);
    });
  }

  // The lock covers only the fetching of the reference, so a test makes its changes before it
  // starts the command.
  FakeFiles& files() {
    std::lock_guard lock(mutex_);
    return files_;
  }

  // Signed in, with the workspace and work item of a task run.
  static Env task_env() {
    // The two variables take the place of --workspace-id and --work-item, which other tests pass
    // as options.
    Env env = signed_in();
    env.push_back(std::string("DRAVON_WORKSPACE_ID=") + kWorkspace);
    env.push_back(std::string("DRAVON_WORK_ITEM_ID=") + kWorkItem);
    return env;
  }

  std::mutex mutex_;
  FakeFiles files_;
};

TEST_F(AttachmentE2e, UploadAuthorizesPutsAndCommits) {
  // Holds a non-ASCII byte, CR LF and a control character, so any text conversion on the way would
  // change the body compared below.
  const std::string content = "\x89PNG\r\n\x1a\n pixels";
  fs::create_directories(work_ / "docs");
  write_file(work_ / "docs" / "报告 [v1].png", content);
  const std::string digest = digest::sha256_hex(content);

  const auto r =
      run({"attachment", "upload", "docs/报告 [v1].png", "--output", "json"}, task_env());
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.exit_code, 0);
  const std::string reference = std::string("attachment://") + kFileId;
  // The stored type is one that Markdown can show inline, hence the leading exclamation mark. The
  // label escapes the brackets of the name, but the file column shows it as it is.
  const cli::ApiResponse expected{
      {"文件", "媒体类型", "附件引用", "Markdown"},
      {{"报告 [v1].png", "image/png", reference, "![报告 \\[v1\\].png](" + reference + ")"}},
      "附件已上传并绑定到当前任务"};
  EXPECT_EQ(r.stdout_text, shown(expected, true));

  const auto requests = server_.requests();
  // Authorize, PUT and commit, in that order; fatal on failure because the checks below index into
  // the list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request_line,
            "POST " + files_path(std::string("work-items/") + kWorkItem + "/uploads:authorize") +
                " HTTP/1.1");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  // The size and digest are announced before any content is sent, and the commit at the end
  // repeats the same digest.
  EXPECT_EQ(requests[0].body, R"({"fileName":"报告 [v1].png","mediaType":"image/png","length":)" +
                                  std::to_string(content.size()) + R"(,"sha256":")" + digest +
                                  R"("})");
  EXPECT_EQ(requests[1].request_line, std::string("PUT /v1/files/uploads/") + kUploadId +
                                          "/content?token=" + kUploadToken + " HTTP/1.1");
  EXPECT_EQ(requests[1].header("Content-Type"), "image/png");
  EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt) << "the upload token is enough";
  EXPECT_EQ(requests[1].body, content);
  EXPECT_EQ(requests[2].request_line,
            "POST " + files_path(std::string("uploads/") + kUploadId + ":commit") + " HTTP/1.1");
  EXPECT_EQ(requests[2].body, R"({"sha256":")" + digest + R"("})");
}

TEST_F(AttachmentE2e, UploadShowsWhatThePlatformStored) {
  write_file(work_ / "notes.SVG", "<svg/>");
  files().committed_name = "a]b.svg";
  files().committed_type = "image/svg+xml";
  // The name option has no extension, so the expected image/svg+xml must come from the path,
  // notes.SVG. The blanks around the name are kept.
  const auto r = run({"attachment", "upload", "notes.SVG", "--name", " 说明 ", "--workspace-id",
                      kWorkspace, "--work-item", kWorkItem},
                     signed_in());
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string reference = std::string("attachment://") + kFileId;
  // The row shows the committed name, not the one sent. SVG is not among the inline image types,
  // so the link has no exclamation mark.
  EXPECT_EQ(r.stdout_text,
            shown({{"文件", "媒体类型", "附件引用", "Markdown"},
                   {{"a]b.svg", "image/svg+xml", reference, "[a\\]b.svg](" + reference + ")"}},
                   "附件已上传并绑定到当前任务"},
                  false));
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body, R"({"fileName":" 说明 ","mediaType":"image/svg+xml","length":6,)"
                              R"("sha256":")" +
                                  digest::sha256_hex("<svg/>") + R"("})");
}

// A name and media type stored with characters that would act on a terminal: the table shows them
// escaped, and a JSON reader of the envelope gets what was stored.
TEST_F(AttachmentE2e, UploadShowsAStoredNameWithoutItsControlCharacters) {
  write_file(work_ / "notes.txt", "notes");
  const std::string stored_name = "a\x1b[2J\u009b31m\x7f\u202eb.png";
  const std::string stored_type = "text/x\u2066";
  files().committed_name = stored_name;
  files().committed_type = stored_type;
  const std::string reference = std::string("attachment://") + kFileId;

  const auto table = run({"attachment", "upload", "notes.txt"}, task_env());
  ASSERT_EQ(table.exit_code, 0) << table.stderr_text;
  EXPECT_EQ(self_host::test::terminal_controls(table.stdout_text), std::vector<std::string>{})
      << table.stdout_text;
  const std::string name_shown = R"(a\u001b[2J\u009b31m\u007f\u202eb.png)";
  EXPECT_TRUE(table.stdout_text.contains(name_shown + R"(  text/x\u2066  )" + reference + "  [" +
                                         R"(a\u001b\[2J\u009b31m\u007f\u202eb.png)" + "](" +
                                         reference + ")"))
      << table.stdout_text;

  const auto enveloped = run({"attachment", "upload", "notes.txt", "--output", "json"}, task_env());
  ASSERT_EQ(enveloped.exit_code, 0) << enveloped.stderr_text;
  EXPECT_EQ(self_host::test::terminal_controls(enveloped.stdout_text), std::vector<std::string>{})
      << enveloped.stdout_text;
  const auto envelope = json::parse(enveloped.stdout_text);
  ASSERT_TRUE(envelope.has_value()) << enveloped.stdout_text;
  const nlohmann::json& row = (*envelope)["data"]["rows"][0];
  EXPECT_EQ(row[0], stored_name);
  EXPECT_EQ(row[1], stored_type);
}

// Where an upload may read from, and the checks before anything is sent.
TEST_F(AttachmentE2e, UploadChecksRefuseBeforeSending) {
  fs::create_directories(work_ / "sub");
  write_file(work_ / "sub" / "inside.txt", "inside");
  write_file(home_ / "outside.txt", "outside");
  write_file(work_ / "empty.txt", "");
  // A link given as the file itself is refused wherever it leads, so both this one and the one
  // pointing outside appear in the table. A link among the directories is treated differently, as
  // the end of the test shows.
  fs::create_symlink(work_ / "sub" / "inside.txt", work_ / "link.txt");
  fs::create_symlink(home_ / "outside.txt", work_ / "escape.txt");

  struct Case {
    const char* name;
    Args args;
    Env env;
    std::string code;
    int exit;
  };
  const Env env = task_env();
  // A denied path or a missing file ends with 1, an invalid argument, size or identifier with 2.
  // The option w1 is refused although the variable holds a usable workspace, so there is no
  // fallback from a bad option. The row without a work item builds its environment from the first
  // two sign-in entries and the workspace alone.
  const Case cases[] = {
      {"climbing out", {"../outside.txt"}, env, "CLI_ATTACHMENT_PATH_DENIED", 1},
      {"absolute outside",
       {(home_ / "outside.txt").string()},
       env,
       "CLI_ATTACHMENT_PATH_DENIED",
       1},
      {"link pointing outside", {"escape.txt"}, env, "CLI_ATTACHMENT_PATH_DENIED", 1},
      {"link named directly, pointing inside", {"link.txt"}, env, "CLI_ATTACHMENT_PATH_DENIED", 1},
      {"missing file", {"sub/none.txt"}, env, "CLI_ATTACHMENT_NOT_FOUND", 1},
      {"a directory", {"sub"}, env, "CLI_ATTACHMENT_SIZE_INVALID", 2},
      {"an empty file", {"empty.txt"}, env, "CLI_ATTACHMENT_SIZE_INVALID", 2},
      {"no path", {}, env, "CLI_ATTACHMENT_PATH_REQUIRED", 2},
      {"name of 256 characters",
       {"sub/inside.txt", "--name", std::string(256, 'n')},
       env,
       "CLI_ATTACHMENT_NAME_INVALID",
       2},
      {"media type without a slash",
       {"sub/inside.txt", "--media-type", "plain"},
       env,
       "CLI_ATTACHMENT_MEDIA_TYPE_INVALID",
       2},
      {"workspace option stops the variable",
       {"sub/inside.txt", "--workspace-id", "w1"},
       env,
       "CLI_WORKSPACE_REQUIRED",
       2},
      {"no work item",
       {"sub/inside.txt"},
       {signed_in()[0], signed_in()[1], std::string("DRAVON_WORKSPACE_ID=") + kWorkspace},
       "CLI_WORK_ITEM_REQUIRED",
       2},
      {"tenant not an identifier",
       {"sub/inside.txt"},
       {std::string("DRAVON_TOKEN=") + kToken, "DRAVON_TENANT=t1",
        std::string("DRAVON_WORKSPACE_ID=") + kWorkspace,
        std::string("DRAVON_WORK_ITEM_ID=") + kWorkItem},
       "CLI_TENANT_REQUIRED",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"attachment", "upload"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args, c.env);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, adapter_error(c.code));
    EXPECT_EQ(r.exit_code, c.exit);
  }
  // Checked once for the whole table: a single case that had contacted the platform, even just to
  // authorize, would show here.
  EXPECT_EQ(server_.connection_count(), 0u);

  // A linked directory that resolves inside passes.
  fs::create_directory_symlink(work_ / "sub", work_ / "linked");
  const auto through_link = run({"attachment", "upload", "linked/inside.txt"}, env);
  EXPECT_EQ(through_link.exit_code, 0) << through_link.stderr_text;
  // The refused cases sent nothing, so these three are the authorize, PUT and commit of this one
  // upload.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(AttachmentE2e, UploadFailuresAroundThePut) {
  write_file(work_ / "a.txt", "12345");
  struct Case {
    const char* name;
    std::function<void(FakeFiles&)> adjust;
    std::string code;
    int exit;
    std::size_t requests;
  };
  // The last column is the number of requests made before the command gives up. The file has 5
  // bytes, so a maximum of 4 stops it after the authorize. A refused PUT stops it after two, and
  // so does the bad upload id, which is needed only for the commit that would come third.
  const Case cases[] = {
      {"maximum below the size", [](FakeFiles& f) { f.maximum_length = 4; },
       "CLI_ATTACHMENT_SIZE_INVALID", 2, 1},
      {"put refused", [](FakeFiles& f) { f.put_status = 403; }, "CLI_ATTACHMENT_UPLOAD_FAILED", 1,
       2},
      {"upload id checked after the put", [](FakeFiles& f) { f.upload_id = "u-1"; },
       "CLI_ATTACHMENT_UPLOAD_INVALID", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // One lock covers the reset and the adjustment, and the block ends before the run, because
      // the handler needs the same mutex to answer.
      std::lock_guard lock(mutex_);
      // Starts again from the default answers, so the change made for one case does not reach the
      // next; the content URI has to be filled in again.
      files_ = FakeFiles{};
      files_.content_uri = server_.url("/blobs/f1");
      c.adjust(files_);
    }
    // The server's record grows over the whole test, so each case is measured by the difference.
    const std::size_t before = server_.requests().size();
    const auto r = run({"attachment", "upload", "a.txt"}, task_env());
    EXPECT_EQ(r.stderr_text, adapter_error(c.code));
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(server_.requests().size(), before + c.requests);
  }
}

TEST_F(AttachmentE2e, WorkingDirectoryThatIsGone) {
  const fs::path gone = home_ / "gone";
  for (const Args& action : {Args{"upload", "a.txt"}, Args{"download", kFileId, "--output", "x"}}) {
    SCOPED_TRACE(action[0]);
    // Made anew in each round, since the shell command below removes it.
    fs::create_directories(gone);
    testing::ProcessRequest request;
    request.executable = "/bin/sh";
    // With sh -c the first argument after the script is $0, here the directory, and $1 is the
    // program. The shell enters the directory, removes it and execs the program, which thus starts
    // in a directory that no longer exists and passes on its own exit code.
    request.args = {
        "-c", "cd \"$0\" && rmdir \"$0\" && exe=\"$1\" && shift && exec \"$exe\" attachment \"$@\"",
        gone.string(), dravon::testing::dravon_program_path()};
    request.args.insert(request.args.end(), action.begin(), action.end());
    // This run does not go through run(), so home and endpoint are set by hand next to the task
    // variables.
    request.env = {"HOME=" + home_.string(), "DRAVON_ENDPOINT=" + server_.base_url()};
    for (const std::string& entry : task_env()) request.env.push_back(entry);
    const auto r = testing::run_process(request);
    EXPECT_EQ(r.stderr_text, adapter_error("CLI_ATTACHMENT_WORKSPACE_INVALID"));
    EXPECT_EQ(r.exit_code, 2);
  }
  EXPECT_EQ(server_.connection_count(), 0u);
}

// While the platform authorises the upload, the directory holding the file is swapped for a
// link to an outside one holding a file of the same name and size: the file checked is still
// the file sent.
TEST_F(AttachmentE2e, UploadSendsTheFileThatWasChecked) {
  fs::create_directories(work_ / "sub");
  fs::create_directories(home_ / "outside");
  // Both texts have 7 bytes, so comparing sizes could not reveal the swap.
  write_file(work_ / "sub" / "a.txt", "inside!");
  write_file(home_ / "outside" / "a.txt", "SECRET!");
  // Runs after the command has checked the file and before it sends the content. The rename leaves
  // the checked file itself untouched, while opening sub/a.txt again would now reach the outside
  // one.
  files().before_authorize_answer = [this] {
    fs::rename(work_ / "sub", work_ / "moved");
    fs::create_directory_symlink(home_ / "outside", work_ / "sub");
  };
  const auto r = run({"attachment", "upload", "sub/a.txt"}, task_env());
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, "inside!");
  // The commit must carry the digest of the same bytes, so checking and sending cannot have used
  // different files.
  EXPECT_EQ(requests[2].body, R"({"sha256":")" + digest::sha256_hex("inside!") + R"("})");
}

TEST_F(AttachmentE2e, DownloadCreatesDirectoriesAndWritesExactBytes) {
  // Every byte value once and then 100000 letters, 100256 bytes in all: a text conversion, a stop
  // at the zero byte or a lost piece would show in the comparison.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string(100000, 'z');
  files().blob = [bytes] { return ScriptedResponse::chunked(200, bytes, 4096); };

  // The doubled slash and the inner dot drop out, giving new/dir/f.bin, and neither directory
  // exists beforehand. A dot at the very start is refused, as the next test shows.
  const auto r = run({"attachment", "download", kFileIdUpper, "--output", "new//./dir/f.bin",
                      "--workspace-id", kWorkspace},
                     signed_in());
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.exit_code, 0);
  const fs::path target = work_ / "new" / "dir" / "f.bin";
  EXPECT_EQ(r.stdout_text,
            shown({{"文件"}, {{target.string()}}, "附件已下载到当前任务工作区"}, false));
  EXPECT_EQ(read_file(target), bytes);

  const auto requests = server_.requests();
  // First the platform is asked, with the bearer token, where the content is; the second request
  // fetches it from the URI in that answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line,
            "GET " + files_path(std::string(kFileId) + "/content") + " HTTP/1.1");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[1].request_line, "GET /blobs/f1 HTTP/1.1");
}

TEST_F(AttachmentE2e, DownloadDestinationsThatAreRefused) {
  write_file(work_ / "exists.bin", "keep");
  // The link's target does not exist, but the name is taken all the same; writing through it would
  // create a file at the place it points to.
  fs::create_symlink(work_ / "nowhere", work_ / "dangling.bin");
  const fs::path outside = home_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, work_ / "linked");
  // The content could be delivered, so a destination that was wrongly let through would leave a
  // file for the checks below to find.
  files().blob = [] { return ScriptedResponse::text(200, "data"); };

  struct Case {
    const char* name;
    std::string output;
  };
  // Some of these would end up inside the working directory once resolved, such as a/../f.bin and
  // the absolute path. They are refused for their form, not for where they lead.
  const Case cases[] = {
      {"existing file", "exists.bin"},
      {"dangling link", "dangling.bin"},
      {"linked directory on the way", "linked/f.bin"},
      {"climbing", "a/../f.bin"},
      {"leading dot", "./f.bin"},
      {"absolute", (work_ / "f.bin").string()},
      {"the working directory itself", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run({"attachment", "download", kFileId, "--output", c.output}, task_env());
    EXPECT_EQ(r.stderr_text, adapter_error("CLI_ATTACHMENT_PATH_DENIED"));
    EXPECT_EQ(r.exit_code, 1);
  }
  // Destinations are judged before the platform is contacted, so a refused one costs no request.
  EXPECT_EQ(server_.connection_count(), 0u);
  EXPECT_EQ(read_file(work_ / "exists.bin"), "keep");
  EXPECT_TRUE(fs::is_empty(outside));
  // The climbing, leading-dot and absolute cases would all have written to this path.
  EXPECT_FALSE(entry_exists(work_ / "f.bin"));

  // A missing option and a malformed identifier have codes of their own, distinct from the one for
  // a denied path.
  const auto missing = run({"attachment", "download", kFileId}, task_env());
  EXPECT_EQ(missing.stderr_text, adapter_error("CLI_ATTACHMENT_OUTPUT_REQUIRED"));
  const auto bad_id = run({"attachment", "download", "f1", "--output", "x"}, task_env());
  EXPECT_EQ(bad_id.stderr_text, adapter_error("CLI_ATTACHMENT_ID_INVALID"));
  EXPECT_EQ(bad_id.exit_code, 2);
}

// A failed download leaves no file behind (a partial one would pass for the attachment and
// block a retry); the directories made for it stay.
TEST_F(AttachmentE2e, FailedDownloadsLeaveNoFile) {
  struct Case {
    const char* name;
    std::function<ScriptedResponse()> blob;
    // Set in the last case alone; it points the content URI away from the test server, so that
    // case needs no blob.
    bool outside_endpoint = false;
  };
  // The first case delivers 5000 of 9000 announced bytes. The limit is 104857600 bytes, and two
  // cases exceed it by one: once in the announced length, once in a chunked body, where no length
  // is known beforehand and the bytes have to be counted as they arrive.
  const Case cases[] = {
      {"cut short", [] { return ScriptedResponse::close_mid_body(std::string(5000, 'p'), 9000); }},
      {"declared above 100 MiB",
       [] {
         auto r = ScriptedResponse::text(200, "x");
         r.declared_length = 104857601;
         r.close_after = true;
         return r;
       }},
      {"more than 100 MiB without a length",
       [] { return ScriptedResponse::filled(200, 104857601, ScriptedResponse::Framing::Chunked); }},
      {"refused", [] { return ScriptedResponse::text(404, "gone"); }},
      {"content outside the endpoint", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      files_.blob = c.blob;
      files_.content_uri =
          c.outside_endpoint ? "http://127.0.0.1:1/blobs/f1" : server_.url("/blobs/f1");
    }
    const auto r = run({"attachment", "download", kFileId, "--output", "got/f.bin"}, task_env());
    EXPECT_EQ(r.stderr_text, adapter_error("CLI_ATTACHMENT_DOWNLOAD_FAILED"));
    EXPECT_EQ(r.exit_code, 1);
    // The cases share one output path, so a file left by one would also make the next fail with
    // the code for a denied path.
    EXPECT_FALSE(entry_exists(work_ / "got" / "f.bin"));
    // From the second case on the directory is already there, so the command has to accept an
    // existing one.
    EXPECT_TRUE(fs::is_directory(work_ / "got"));
  }
}

// The platform's answer about the file takes time; meanwhile a directory of the output path is
// swapped for a link to somewhere outside. The file must not land there.
TEST_F(AttachmentE2e, DirectorySwappedForALinkBeforeTheWrite) {
  const fs::path outside = home_ / "outside";
  fs::create_directories(outside);
  files().blob = [] { return ScriptedResponse::text(200, "payload"); };
  // The command has made a/b before it asks about the file, so at this point the hook can replace
  // b with a link. Whatever then opened the path by name would write to the outside directory.
  files().before_content_answer = [this, outside] {
    const fs::path dir = work_ / "a" / "b";
    fs::remove(dir);  // created empty by the command a moment ago
    fs::create_directory_symlink(outside, dir);
  };
  const auto r = run({"attachment", "download", kFileId, "--output", "a/b/f.bin"}, task_env());
  // The swap is reported as a denied path, not as a failed download, and noticed between the first
  // answer and the fetch of the content.
  EXPECT_EQ(r.stderr_text, adapter_error("CLI_ATTACHMENT_PATH_DENIED"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(server_.requests().size(), 1u) << "the content itself is never fetched";
}

}  // namespace
}  // namespace dravon::http::e2e
