// Fuzz target of the broker's request parser: `LLVMFuzzerTestOneInput`, and a `main` that reads
// one input from standard input (for afl-fuzz) or, with `--seeds DIR`, writes the seed corpus.
// The first input byte picks the read pieces (0: as much as asked; n: n bytes per read); the
// rest is what the agent sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "egress_broker/local_request.hpp"
#include "egress_broker/stable_error.hpp"

namespace {

using namespace dravon::egress_broker;

// These ids serve both the broker state built below and the seed requests, so a seed names the
// same tenant and workspace as the state it is read against.
const std::string kTenant = "0190a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kWorkspace = "0190a1b2-c3d4-7e5f-8a9b-00000000000b";
const std::string kUuid = "0190a1b2-c3d4-7e5f-8a9b-00000000000c";
// The parentheses matter: with braces the string would be two characters, code 64 and 'a', instead
// of 64 times 'a'.
const std::string kHex(64, 'a');
// Built from kUuid and kHex, so it has to stay below them: constants of one source file are
// initialised in order of declaration. The state registers this same target and one seed uploads
// to it.
const std::string kUpload = "/v1/files/uploads/" + kUuid + "/content?token=" + kHex;

// Fills the caller's state with fixed values and returns the same reference. Nothing here is
// random, so an input that crashes once meets the same state when it is replayed.
BrokerState& fresh_state(BrokerState& state) {
  ModelEgressAuthorization a;
  a.task_id = kUuid;
  a.task_token = "dvtt_" + std::string(64, 'e');
  a.endpoint = "https://platform.example.com";
  a.execution_spec_digest = a.queued_execution_spec_digest = a.local_capability_digest =
      a.mcp_snapshot_digest = a.tool_snapshot_digest = std::string(64, '1');
  a.local_capability_mode = a.tool_snapshot_mode = "FULL_ACCESS";
  a.tenant_id = kTenant;
  a.workspace_id = kWorkspace;
  a.work_item_id = kUuid;
  a.model_provider = a.model_profile = "GLM";
  a.model = "glm-4.6";
  a.local_capability_version = 1;
  // gateway_path takes the whole authorization, so this comes after the fields above are filled.
  a.gateway_base_url = a.endpoint + gateway_path(a);
  // The result is dereferenced unchecked, so the fields above must stay a combination that
  // freeze_upstream accepts.
  state.upstream = *freeze_upstream(a, std::nullopt);
  // Needs the upstream frozen one line earlier. The chat completions seed spells out a path with
  // the same 64 'n' prefix, so change the two together.
  state.model_path = "/" + std::string(64, 'n') + state.upstream.gateway_path + "/chat/completions";
  // request() sends this very key as its bearer token and the host below as its Host header; a
  // change on one side only would leave the seeds not matching the state.
  state.api_key = "dvbk_" + std::string(64, 'k');
  state.host = "127.0.0.1:4000";
  (void)remember_attachment_download(state,
                                     R"({"contentUri":"/v1/files/downloads/)" + kHex + "\"}");
  (void)remember_attachment_upload(state, R"({"uploadUri":")" + kUpload + "\"}");
  return state;
}

void run(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no piece size, and size - 1 below would wrap around to a huge
  // length.
  if (size == 0) return;
  BrokerState state;
  fresh_state(state);
  std::vector<std::size_t> pieces;
  // A first byte of 7 gives the list {7}; a first byte of 0 leaves the list empty.
  if (data[0] != 0) pieces.push_back(data[0]);
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  MemorySource source(bytes, pieces);
  (void)read_local_request(source, state);
  // The parser's result is dropped, since refusing a request is an ordinary outcome. What is
  // checked is that no more bytes are reported consumed than the input held; the abort shows up as
  // a crash to the fuzzer.
  if (source.consumed() > bytes.size()) std::abort();
}

// Adds no Content-Length of its own, so a seed can leave it out or give a malformed one. `bearer`
// is false for the upload and download targets that carry a token or digest in the path.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body,
                    bool bearer = true) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n";
  if (bearer) text += "Authorization: Bearer dvbk_" + std::string(64, 'k') + "\r\n";
  for (const auto& line : headers) text += line + "\r\n";
  return text + "\r\n" + body;
}

int write_seeds(const std::string& directory) {
  const std::string ws = "/v1/tenants/" + kTenant + "/workspaces/" + kWorkspace;
  const std::string json = "Content-Type: application/json";
  // Takes the length from the body, so "{}" is sent with Content-Length: 2.
  const auto post = [&](const std::string& target, const std::string& body) {
    return request("POST", target, {json, "Content-Length: " + std::to_string(body.size())}, body);
  };
  const std::string word =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // A seed's position is the number in its file name, so inserting one in the middle renumbers
  // those after it. The later entries are deliberately odd: an HTTP/1.0 line, a line with no
  // version, a folded header, a chunked encoding and a signed length.
  const std::vector<std::string> seeds = {
      post("/v1/development-database/status", "{}"),
      post("/v1/development-database/finish", "{}"),
      post("/" + std::string(64, 'n') + ws + "/model-providers/gateway/GLM/chat/completions",
           R"({"model":"glm-4.6","messages":[]})"),
      request("GET", ws + "/files/" + kUuid + "/content", {"Accept: application/json"}, ""),
      request("POST", ws + "/files/office-conversions:convert",
              {"Content-Type: application/msword", "Accept: " + word, "Content-Length: 3"}, "doc"),
      post(ws + "/files/document-pages:render", "raw"),
      post(ws + "/files/work-items/" + kUuid + "/uploads:authorize", R"({"b":1,"a":2})"),
      request("PUT", kUpload, {"Content-Type: image/png", "Content-Length: 3"}, "png", false),
      post(ws + "/files/uploads/" + kUuid + ":commit", R"({"sha256":"x"})"),
      post(ws + "/model-providers/visual-generation/start",
           R"({"requestId":")" + kUuid + R"(","kind":"IMAGE","prompt":"p"})"),
      post(ws + "/knowledge-center/query/read?workerId=" + kUuid, R"({"page":1})"),
      post(ws + "/task-scheduling",
           R"({"tool":"dravon_list_reminders","preflight":true,"input":"{}"})"),
      post(ws + "/group-chats/digital-employee-messages",
           R"({"employeeId":")" + kUuid + R"(","recipientKind":"CREATOR","timing":"NOW"})"),
      post("/v1/work-items/" + kUuid + "/comments",
           R"({"blocks":[{"kind":"PARAGRAPH","text":"mention://agent/)" + kUuid +
               R"("}],"mentions":[{"type":"AGENT","targetId":")" + kUuid + R"("}]})"),
      post(ws + "/work-items/" + kUuid + "/delegations:delegate-to-direct-report",
           R"({"delegateWorkerId":")" + kUuid +
               R"(","goal":"g","outputContract":"o","idempotencyKey":"key-0001",)"
               R"("requestedBudget":{"maxWallClock":"P1DT2H3.5S","maxCost":0.5}})"),
      request("GET", "/v1/files/downloads/" + kHex,
              {"traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
               "tracestate: a=b", "Content-Length: 0"},
              "", false),
      "GET /x HTTP/1.0\r\n\r\n",
      "GET /x\r\n\r\n",
      request("GET", "/", {" folded", "Transfer-Encoding: chunked"}, ""),
      request("GET", "/", {"Accept: application/json, text/event-stream;q=0.5", "X-Other: 1"}, ""),
      request("POST", ws + "/task-scheduling", {json, "Content-Length: +5"}, "{}}}}}"),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // Each request is written three times, to be read whole, byte by byte, and in sevens.
    for (const char pieces : {'\0', '\1', '\7'}) {
      // The cast puts the number in the name, as in seed-0-7, not a control character. The
      // directory must exist already, as a stream creates none.
      std::ofstream out(
          directory + "/seed-" + std::to_string(i) + "-" + std::to_string(static_cast<int>(pieces)),
          std::ios::binary);
      // Inserted as a char, so it becomes the single raw byte that run() takes from data[0].
      out << pieces << seeds[i];
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(data, size);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--seeds") return write_seeds(argv[2]);
  // Stream buffer iterators keep whitespace and zero bytes. The extra parentheses around the first
  // argument stop the line from being parsed as a function declaration.
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  return 0;
}
