/*
 * Runs HttpClientTransport against an in-process scripted HTTP server and checks three things:
 * what goes out on the wire, which TransportFailure comes back, and what is left on disk. A
 * typical test builds a transport with make(), queues an answer with enqueue() and then makes the
 * call, because the answer has to be waiting before the request arrives. Many tests walk a table
 * of cases that share one transport, one server and one scratch directory, so request counts and
 * files carry over from case to case unless the loop resets them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/unique_fd.hpp"
#include "net/http_client_transport.hpp"
#include "testing/http_test_server.hpp"
#include "testing/proxy_environment.hpp"

namespace dravon::http_client_transport {
namespace {

using testing::HttpTestServer;
using testing::ScriptedResponse;
using Framing = testing::ScriptedResponse::Framing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// No case here waits on the per-call limit: it only has to outlast a busy machine.
constexpr auto kCallLimit = 60s;

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so the
// content is complete before the next chmod, open or upload. Truncating an existing file keeps its
// mode.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Directory iteration has no defined order, so the names are sorted to make comparison with a
// fixed list stable.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own server and its own scratch directory. The proxy settings are cleared
// first, before a test body can build a transport.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dravon::testing::clear_proxy_environment();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "dravon-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The slash is added to the base here, yet tests expect request lines such as "GET
  // /downloads/release.json", so joining the base with a path must not double it.
  HttpClientTransport make() {
    auto transport =
        HttpClientTransport::with_timeout(server.base_url() + "/", 5, limits::kCommandLine.cap);
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one.
    EXPECT_TRUE(transport.has_value());
    return *transport;
  }

  HttpTestServer server;
  fs::path dir;
};

TEST_F(FilesTest, GetBytesSendsOnlyTheCallersAccept) {
  ::setenv("DRAVON_DESKTOP_BRIDGE_TOKEN", std::string(32, 'b').c_str(), 1);
  const auto transport = make();
  server.enqueue(ScriptedResponse::json(200, R"({"version":"1"})"));
  auto bytes = transport.get_bytes(server.url("/downloads/release.json"), "application/json",
                                   kCallLimit, limits::kReleaseDescription.cap);
  ASSERT_TRUE(bytes.has_value()) << code(bytes.error());
  EXPECT_EQ(*bytes, R"({"version":"1"})");
  // at(0) throws if nothing was recorded, which fails the test instead of reading past the end.
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.request_line, "GET /downloads/release.json HTTP/1.1");
  // The whole ordered list is compared, so an extra header that a client library adds by default,
  // such as User-Agent, fails the test just as a missing one does.
  EXPECT_EQ(recorded.header_names(),
            (std::vector<std::string>{"X-Dravon-Desktop-Bridge-Token", "Accept", "Host"}));
  EXPECT_EQ(recorded.header("Accept"), "application/json");
}

TEST_F(FilesTest, GetBytesOutcomes) {
  const auto transport = make();
  struct Case {
    const char* name;
    std::string url;
    // Empty means the URL must be refused before anything is sent, so no answer is queued.
    std::optional<ScriptedResponse> response;
    // Empty means success, with a body of exactly 64 bytes.
    std::optional<TransportFailure> expected;
  };
  const std::string base = server.base_url();
  // The base has no trailing slash, so base + "0/x" lengthens its last part and names another
  // origin, although a plain prefix comparison would accept it. The cap is inclusive: 64 bytes
  // pass and 65 fail. The 65-byte body is chunked and announces no length, so the excess shows up
  // only while reading.
  const Case cases[] = {
      {"base URL itself", base, std::nullopt, TransportFailure::RequestInvalid},
      {"continues the host name", base + "0/x", std::nullopt, TransportFailure::RequestInvalid},
      {"another origin", "http://example.com/x", std::nullopt, TransportFailure::RequestInvalid},
      {"404 with a body", base + "/x", ScriptedResponse::json(404, "{}"),
       TransportFailure::RequestFailed},
      {"302", base + "/x", ScriptedResponse::redirect(302, "/y"), TransportFailure::RequestFailed},
      {"exactly the cap", base + "/x", ScriptedResponse::filled(200, 64), std::nullopt},
      {"one over the cap", base + "/x", ScriptedResponse::filled(200, 65, Framing::Chunked),
       TransportFailure::ResponseTooLarge},
      {"closed mid-body", base + "/x", ScriptedResponse::close_mid_body("abc", 64),
       TransportFailure::ConnectionClosed},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.response) {
      server.enqueue(*c.response);
      ++sent;
    }
    auto bytes = transport.get_bytes(c.url, "application/octet-stream", kCallLimit, 64);
    if (c.expected) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), *c.expected) << code(bytes.error());
    } else {
      ASSERT_TRUE(bytes.has_value()) << code(bytes.error());
      EXPECT_EQ(*bytes, std::string(64, 'x'));
    }
    // The server's list grows over the whole loop. Equality with sent proves that refused URLs
    // caused no request and that the 302 was not followed, since a second request for /y would
    // make the count one too high.
    EXPECT_EQ(server.requests().size(), sent);
  }
}

TEST_F(FilesTest, DownloadReplacesTheFileOnlyOnSuccess) {
  const auto transport = make();
  const fs::path target = dir / "package.tar.gz";
  write_file(target, "previous");
  // 100 bytes against a cap of 100: a chunked body that exactly reaches the limit is accepted.
  server.enqueue(ScriptedResponse::filled(200, 100, Framing::Chunked, 'd'));
  auto ok = transport.download_to(server.url("/downloads/package.tar.gz"), target, kCallLimit, 100);
  ASSERT_TRUE(ok.has_value()) << code(ok.error());
  EXPECT_EQ(read_file(target), std::string(100, 'd'));
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.header_names(), std::vector<std::string>{"Host"})
      << "a download carries neither Accept nor the contract version";
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  struct Case {
    const char* name;
    ScriptedResponse response;
    TransportFailure expected;
  };
  // The error depends on when the excess is noticed. 101 declared bytes are refused from the
  // headers as RequestFailed, while the same 101 bytes sent chunked end as ResponseTooLarge. A
  // body cut short is DownloadWriteFailed here, whereas get_bytes reports ConnectionClosed for it.
  const Case failures[] = {
      {"error status", ScriptedResponse::text(500, "<html>oops</html>", "text/html"),
       TransportFailure::RequestFailed},
      {"declared length over the cap", ScriptedResponse::filled(200, 101),
       TransportFailure::RequestFailed},
      {"chunked body over the cap", ScriptedResponse::filled(200, 101, Framing::Chunked),
       TransportFailure::ResponseTooLarge},
      {"close-delimited body over the cap",
       ScriptedResponse::filled(200, 5000, Framing::UntilClose),
       TransportFailure::ResponseTooLarge},
      {"closed mid-body", ScriptedResponse::close_mid_body("partial", 100),
       TransportFailure::DownloadWriteFailed},
      {"closed before answering", ScriptedResponse::close_without_answer(),
       TransportFailure::ConnectionClosed},
  };
  // The target still holds the 100 'd' bytes of the successful download, so every failure is
  // checked against that same content.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.response);
    auto result =
        transport.download_to(server.url("/downloads/package.tar.gz"), target, kCallLimit, 100);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << code(result.error());
    EXPECT_EQ(read_file(target), std::string(100, 'd'))
        << "the previous file must survive a failure";
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"package.tar.gz"})
        << "no temporary file is left";
  }
}

TEST_F(FilesTest, ReplacingKeepsTheModeFitsEveryNameAndReplacesALink) {
  const auto transport = make();
  // The mask is process-wide. Fixing it at 022 makes the 0644 expected for new files independent
  // of the environment.
  const mode_t previous_mask = ::umask(022);
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // a regular file already there, with this mode
    std::string filename;
    bool link = false;  // a symbolic link to a 0600 file elsewhere is there
    mode_t expected;
  };
  // Adds two bytes at a time and stops at 250 bytes, which is 125 characters. Shortening such a
  // name at an arbitrary byte could split a character.
  const std::string two_byte_name = [] {
    std::string name;
    while (name.size() < 250) name += "\xc3\xa9";  // é
    return name;
  }();
  // Common file systems limit a name to 255 bytes, so the long names leave little or no room for a
  // temporary suffix beside the target. An existing regular file passes its mode on; a link does
  // not pass on the 0600 of the file it points to, so that case expects 0644 like a new file.
  const Case cases[] = {
      {"new file", std::nullopt, "a.bin", false, 0644},
      {"new file, 250-byte name", std::nullopt, std::string(250, 'n'), false, 0644},
      {"new file, 255-byte name", std::nullopt, std::string(255, 'n'), false, 0644},
      {"new file, 250 bytes of two-byte characters", std::nullopt, two_byte_name, false, 0644},
      {"existing 0600", 0600, "b.bin", false, 0600},
      {"existing 0600, 250-byte name", 0600, std::string(250, 'e'), false, 0600},
      {"existing 0755", 0755, "c.bin", false, 0755},
      {"existing 0640, 255-byte name", 0640, std::string(255, 'f'), false, 0640},
      {"symbolic link to a 0600 file", std::nullopt, "d.bin", true, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers into the array, so the pointer difference is its index. A folder per case lets the
    // later listing show nothing but that case's files; the link's destination lies outside it.
    const fs::path folder = dir / ("case-" + std::to_string(&c - cases));
    fs::create_directory(folder);
    const fs::path target = folder / c.filename;
    const fs::path elsewhere = dir / ("elsewhere-" + std::to_string(&c - cases));
    if (c.existing) {
      write_file(target, "previous");
      // The mode is set explicitly because the one given at creation is subject to the mask.
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    if (c.link) {
      write_file(elsewhere, "not to be touched");
      ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
      fs::create_symlink(elsewhere, target);
    }
    server.enqueue(ScriptedResponse::filled(200, 10, Framing::ContentLength, 'd'));
    auto ok = transport.download_to(server.url("/downloads/x"), target, kCallLimit, 100);
    ASSERT_TRUE(ok.has_value()) << code(ok.error());
    struct stat info {};
    // lstat does not follow links, so a link left in place would fail the regular-file check
    // below. stat would report the file behind it.
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, c.expected);
    EXPECT_EQ(read_file(target), std::string(10, 'd'));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.filename}) << "a temporary file is left";
    if (c.link) {
      // Unchanged content and mode show that the link itself was replaced and not written through.
      EXPECT_EQ(read_file(elsewhere), "not to be touched");
      ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600);
    }
  }
  ::umask(previous_mask);
}

TEST_F(FilesTest, DownloadToANewFileNeverFollowsOrOverwrites) {
  const auto transport = make();
  const fs::path target = dir / "report.pdf";
  server.enqueue(ScriptedResponse::filled(200, 10, Framing::ContentLength, 'r'));
  auto ok = transport.download_to(server.url("/v1/files/1"), target, kCallLimit, 100,
                                  DownloadTarget::CreateNew);
  ASSERT_TRUE(ok.has_value()) << code(ok.error());
  EXPECT_EQ(read_file(target), std::string(10, 'r'));

  // Exists already; a symbolic link, even a dangling one, counts as existing.
  fs::create_symlink(dir / "elsewhere", dir / "link.pdf");
  // Nothing has created "elsewhere", so the link dangles. If opening followed it, that file would
  // appear and the check after the loop would catch it. The byte 'z' differs from the 'r' already
  // in target, so an overwrite would show too.
  for (const fs::path& existing : {target, dir / "link.pdf"}) {
    SCOPED_TRACE(existing.string());
    server.enqueue(ScriptedResponse::filled(200, 10, Framing::ContentLength, 'z'));
    auto refused = transport.download_to(server.url("/v1/files/1"), existing, kCallLimit, 100,
                                         DownloadTarget::CreateNew);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), TransportFailure::DownloadWriteFailed);
  }
  EXPECT_EQ(read_file(target), std::string(10, 'r'));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // With no declared length, the 101st byte is discovered during the transfer, when big.bin may
  // already exist.
  server.enqueue(ScriptedResponse::filled(200, 101, Framing::Chunked));
  auto too_large = transport.download_to(server.url("/v1/files/1"), dir / "big.bin", kCallLimit,
                                         100, DownloadTarget::CreateNew);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), TransportFailure::ResponseTooLarge);
  EXPECT_FALSE(fs::exists(dir / "big.bin")) << "a failed download removes the file it created";

  server.enqueue(ScriptedResponse::filled(200, 10));
  // This call uses the default target mode. The parent directory does not exist and is not created
  // on the caller's behalf.
  auto unwritable =
      transport.download_to(server.url("/v1/files/1"), dir / "missing" / "x.bin", kCallLimit, 100);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error(), TransportFailure::DownloadWriteFailed);
}

TEST_F(FilesTest, DownloadIntoADescriptorWritesOnlyTheBody) {
  const auto transport = make();
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::optional<TransportFailure> failure;
    // Expected file content after the call, on failure as well as success.
    std::string written;
  };
  // download_into does not undo what it has written. The undeclared 501-byte body leaves all 501
  // bytes behind, one more than the cap of 500, and a cut body leaves "abc". A refused status or
  // declared length writes nothing, so the 404 text "gone" stays out of the file.
  const Case cases[] = {
      {"whole body", ScriptedResponse::chunked(200, std::string(300, 'a'), 64), std::nullopt,
       std::string(300, 'a')},
      {"refused status", ScriptedResponse::text(404, "gone"), TransportFailure::RequestFailed, ""},
      {"declared above the cap", ScriptedResponse::filled(200, 501),
       TransportFailure::RequestFailed, ""},
      {"undeclared above the cap", ScriptedResponse::filled(200, 501, Framing::UntilClose),
       TransportFailure::ResponseTooLarge, std::string(501, 'x')},
      {"cut short", ScriptedResponse::close_mid_body("abc", 10),
       TransportFailure::DownloadWriteFailed, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / "out.bin";
    // Each case starts from a new empty file. It has to exist beforehand because the open below
    // passes neither O_CREAT nor O_TRUNC.
    fs::remove(target);
    write_file(target, "");
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    server.enqueue(c.answer);
    auto result = transport.download_into(server.url("/v1/files/1"), fd.get(), kCallLimit, 500);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      EXPECT_TRUE(result.has_value()) << code(result.error());
    }
    // The descriptor is still open here, so the bytes must have reached the file by the time
    // download_into returns.
    EXPECT_EQ(read_file(target), c.written) << "the caller decides what becomes of the file";
  }

  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The URL lies outside the transport's base, so a usable descriptor makes no difference.
  auto outside =
      transport.download_into("http://127.0.0.1:1/v1/files/1", null.get(), kCallLimit, 500);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), TransportFailure::RequestInvalid);
}

TEST_F(FilesTest, UploadUriRule) {
  const auto transport = make();
  const fs::path source = dir / "a.txt";
  // The source exists and its 5 bytes match the declared size, which leaves the URI as the reason
  // for refusal.
  write_file(source, "hello");
  const std::string id = "0190a5b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b";
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    std::string uri;
  };
  // Each entry departs from an accepted URI in one respect. In the identifier, the third group
  // must start with 7, the version digit, and "4e8f" breaks that; the fourth must start with 8, 9,
  // a or b, and "ca0b" breaks that. The token is 64 lower-case hexadecimal digits, so lengths 63
  // and 65 and a final "A" are refused.
  const Case refused[] = {
      {"upper-case token digit",
       "/v1/files/uploads/" + id + "/content?token=" + std::string(63, 'a') + "A"},
      {"63-character token", "/v1/files/uploads/" + id + "/content?token=" + std::string(63, 'a')},
      {"65-character token", "/v1/files/uploads/" + id + "/content?token=" + std::string(65, 'a')},
      {"version 4 identifier",
       "/v1/files/uploads/0190a5b2-3c4d-4e8f-9a0b-1c2d3e4f5a6b/content?token=" + token},
      {"bad variant",
       "/v1/files/uploads/0190a5b2-3c4d-7e8f-ca0b-1c2d3e4f5a6b/content?token=" + token},
      {"other prefix", "/v1/files/upload/" + id + "/content?token=" + token},
      {"absolute URL", "http://example.com/v1/files/uploads/" + id + "/content?token=" + token},
      {"extra path", "/v1/files/uploads/x/" + id + "/content?token=" + token},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = transport.upload_file(c.uri, source, "text/plain", 5);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TransportFailure::UploadUriInvalid);
  }
  // Counting connections is stricter than counting requests: the URI is rejected before a socket
  // to the server is opened.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(FilesTest, UploadStreamsTheFileWithExactlyItsHeaders) {
  ::setenv("DRAVON_DESKTOP_BRIDGE_TOKEN", std::string(32, 'b').c_str(), 1);
  const auto transport = make();
  const fs::path source = dir / "big.bin";
  const std::string content(3 * 1024 * 1024 + 7, 'u');  // large enough for a client to want Expect
  write_file(source, content);
  // Unlike the token, the identifier may be in upper case, and the request line below shows that
  // it is passed on unchanged.
  const std::string uri = "/v1/files/uploads/0190A5B2-3C4D-7E8F-9A0B-1C2D3E4F5A6B/content?token=" +
                          std::string(64, 'f');
  server.enqueue(ScriptedResponse::json(200, R"({"stored":true})"));
  auto ok = transport.upload_file(uri, source, "application/octet-stream", content.size());
  ASSERT_TRUE(ok.has_value()) << code(ok.error());
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.request_line, "PUT " + uri + " HTTP/1.1");
  // The list has neither Expect nor Transfer-Encoding: the body goes out under a plain
  // Content-Length, here 3145735.
  EXPECT_EQ(recorded.header_names(),
            (std::vector<std::string>{"X-Dravon-Desktop-Bridge-Token", "Content-Type",
                                      "Content-Length", "Host"}));
  EXPECT_EQ(recorded.header("Content-Length"), std::to_string(content.size()));
  // EXPECT_EQ would print both three-megabyte strings on a mismatch.
  EXPECT_TRUE(recorded.body == content);
}

TEST_F(FilesTest, UploadFailures) {
  const auto transport = make();
  const fs::path source = dir / "a.txt";
  write_file(source, "hello");
  const std::string uri = "/v1/files/uploads/0190a5b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b/content?token=" +
                          std::string(64, '0');
  auto missing = transport.upload_file(uri, dir / "absent.txt", "text/plain", 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), TransportFailure::UploadFailed);

  struct Case {
    const char* name;
    ScriptedResponse response;
    TransportFailure expected;
  };
  // UploadFailed covers an error status or no answer at all, including the early close that
  // downloads report as ConnectionClosed. UploadResponseInvalid means a 200 arrived but its body
  // was too long or incomplete.
  const Case cases[] = {
      {"403", ScriptedResponse::json(403, "{}"), TransportFailure::UploadFailed},
      {"closed without answering", ScriptedResponse::close_without_answer(),
       TransportFailure::UploadFailed},
      {"answer over 64 KiB", ScriptedResponse::filled(200, limits::kUpload.cap + 1),
       TransportFailure::UploadResponseInvalid},
      {"answer cut short", ScriptedResponse::close_mid_body("{", 10),
       TransportFailure::UploadResponseInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.response);
    auto result = transport.upload_file(uri, source, "text/plain", 5);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << code(result.error());
  }
  // An answer of exactly the cap is accepted. Its body is filler and not JSON, so upload_file
  // succeeds without judging the content.
  server.enqueue(ScriptedResponse::filled(200, limits::kUpload.cap));
  EXPECT_TRUE(transport.upload_file(uri, source, "text/plain", 5).has_value());
  // A file shorter than the declared length is not sent as if complete.
  server.enqueue(ScriptedResponse::no_content());
  // The source holds the 5 bytes of "hello" but 6 are declared, so the promised Content-Length
  // cannot be met.
  auto short_file = transport.upload_file(uri, source, "text/plain", 6);
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error(), TransportFailure::UploadFailed);
}

}  // namespace
}  // namespace dravon::http_client_transport
