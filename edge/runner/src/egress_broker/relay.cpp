/*
 * Turns one accepted local request into one upstream call and writes the answer back to the
 * agent's socket. upstream_request builds the method, URL, headers and body; relay passes them to
 * egress_transport::perform with a receiver whose head callback picks a Mode and whose body
 * callback follows it. Successful attachment metadata and upload-authorize answers are held back
 * until the broker state has taken them in; other relayed answers are streamed in chunks as they
 * arrive. The callbacks and the code after perform share locals captured by reference, and the
 * closing switch on mode decides how the connection ends.
 */
#include "egress_broker/relay.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <variant>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "egress_broker/answer_checks.hpp"
#include "egress_broker/failure_log.hpp"
#include "egress_broker/routes.hpp"
#include "egress_broker/stable_error.hpp"
#include "lease/knowledge.hpp"

namespace dravon::egress_broker {

namespace {

using Clock = std::chrono::steady_clock;
using egress_transport::AnswerHead;
using egress_transport::Failure;
using egress_transport::HeaderFields;
using egress_transport::UpstreamRequest;

constexpr std::string_view kJson = "application/json";

// The parts of a call that differ between routes.
struct Call {
  std::string method;
  std::string url;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  // False on the two routes whose URL is built from a download or upload token; the task token is
  // then left out.
  bool authorization = true;
  // Null means that the call has no body, as on the GET routes.
  const std::string* body = nullptr;
  const TraceHeaders* trace = nullptr;
};

// The braces fill Call in declaration order: method, URL, content type, accept, authorization,
// body, trace. body and trace point into the request, which must therefore outlive the Call. A new
// LocalRequest alternative without a branch of its own compiles and lands in the last else, with
// an empty method and URL.
Call call_for(const LocalRequest& request, const FrozenUpstream& up) {
  return std::visit(
      [&](const auto& r) -> Call {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, VisualGeneration>) {
          return {"POST",
                  up.visual_generation_url(r.operation),
                  std::string(kJson),
                  r.operation == "content" ? "application/octet-stream" : std::string(kJson),
                  true,
                  &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, ModelChatCompletion>) {
          return {"POST", up.request_url(), std::string(kJson), r.accept, true, &r.body, &r.trace};
        } else if constexpr (std::is_same_v<T, AttachmentMetadata>) {
          return {"GET",   up.attachment_url(r.file_id), std::nullopt, r.accept, true, nullptr,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, AttachmentDownload>) {
          return {"GET",        up.attachment_download_url(r.download_token),
                  std::nullopt, r.accept,
                  false,        nullptr,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, AttachmentUploadAuthorize>) {
          return {"POST",
                  up.attachment_upload_authorize_url(r.work_item_id),
                  std::string(kJson),
                  r.accept,
                  true,
                  &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, AttachmentUploadContent>) {
          return {"PUT",          up.attachment_upload_url(r.upload_id, r.upload_token),
                  r.content_type, std::nullopt,
                  false,          &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, AttachmentUploadCommit>) {
          return {"POST",
                  up.attachment_upload_commit_url(r.upload_id),
                  std::string(kJson),
                  r.accept,
                  true,
                  &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, OfficeConversion>) {
          return {"POST",
                  up.office_conversion_url(),
                  r.source_content_type,
                  r.target_content_type,
                  true,
                  &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, DocumentPages>) {
          return {"POST",
                  up.desktop_host_url(r.operation),
                  std::string(kJson),
                  std::string(kJson),
                  true,
                  &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, KnowledgeQuery>) {
          return {"POST",
                  up.knowledge_query_url(r.operation, r.worker_id),
                  std::string(kJson),
                  std::string(kJson),
                  true,
                  &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, TaskScheduling>) {
          return {"POST",
                  up.task_scheduling_url(),
                  std::string(kJson),
                  std::string(kJson),
                  true,
                  &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, DigitalEmployeeMessageSend>) {
          return {
              "POST",  up.work_message_url(), std::string(kJson), std::string(kJson), true, &r.body,
              &r.trace};
        } else if constexpr (std::is_same_v<T, TaskCommentCreate>) {
          return {"POST",
                  up.task_comment_url(r.work_item_id),
                  std::string(kJson),
                  r.accept,
                  true,
                  &r.body,
                  &r.trace};
        } else if constexpr (std::is_same_v<T, TaskDirectReportDelegation>) {
          return {"POST",
                  up.direct_report_delegation_url(r.work_item_id),
                  std::string(kJson),
                  r.accept,
                  true,
                  &r.body,
                  &r.trace};
        } else {
          return {};  // the database route is served locally
        }
      },
      request);
}

// The approved digest of an E10 call, taken from the set; only for a body that is one clean
// JSON object (a repeated member at any depth would let the platform read another "request").
std::optional<std::string> take_e10_digest(const LocalRequest& request, BrokerState& state) {
  const auto* pages = std::get_if<DocumentPages>(&request);
  // Returning nothing does not stop the call: it still goes out, only without the approval header.
  if (!pages || pages->operation != "task-e10:invoke" || !state.upstream.desktop_bridge_token) {
    return std::nullopt;
  }
  const auto value = json::parse(pages->body, json::Duplicates::kReject);
  if (!value) return std::nullopt;
  const std::string* name = json::string_at(*value, "name");
  const std::string* call = json::string_at(*value, "request");
  if (!name || *name != "e10_api_request" || !call) return std::nullopt;
  // The hash covers the decoded string member, not the raw body, so different JSON spacing or
  // escapes around the same text give the same digest.
  std::string digest = knowledge::sha256_hex(*call);
  // The set is touched last, so a body that fails an earlier check does not use up an approval.
  if (!state.approved_e10_digests.take(digest)) return std::nullopt;
  return digest;
}

// A CR or LF would end the header line and let the value add lines of its own. The explicit length
// 3 keeps the NUL in the search set; without it the literal would end before the NUL.
bool sendable(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Upper-case hex without a prefix, as a chunk's size line takes it: 255 gives FF, 4096 gives 1000.
std::string hex_size(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zX", n);
  return text;
}

std::string chunk(std::string_view bytes) {
  std::string out = hex_size(bytes.size());
  out.reserve(out.size() + bytes.size() + 4);
  out.append("\r\n").append(bytes).append("\r\n");
  return out;
}

// Writes one chunk (size line, bytes, CR LF) with one gathering send, without copying the bytes.
std::expected<void, int> send_chunk(int fd, std::string_view bytes) {
  // Must stay alive for the whole loop, because parts[0] points into it.
  const std::string size = hex_size(bytes.size()) + "\r\n";
  std::string_view parts[3] = {size, bytes, "\r\n"};
#ifdef __APPLE__
  constexpr int kFlags = 0;  // the socket carries SO_NOSIGPIPE instead
#else
  // Makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE, which would
  // by default end the process.
  constexpr int kFlags = MSG_NOSIGNAL;
#endif
  std::size_t first = 0;
  while (first < 3) {
    // Rebuilt on each round from the parts still left, since a short write moves first and
    // shortens the part it stopped in.
    iovec vectors[3];
    int count = 0;
    for (std::size_t i = first; i < 3; ++i) {
      vectors[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t n = ::sendmsg(fd, &message, kFlags);
    if (n < 0) {
      // An interrupted call has sent nothing, so the same parts are offered again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Drop what went out; a short write leaves the rest of a part for the next round.
    auto sent = static_cast<std::size_t>(n);
    // For a 5-byte chunk the parts are 3, 5 and 2 bytes long. If 6 bytes went out, the size line
    // is dropped, 3 remain in sent, and the middle part keeps its last 2 bytes for the next round.
    while (first < 3 && sent >= parts[first].size()) {
      sent -= parts[first].size();
      ++first;
    }
    if (first < 3) parts[first].remove_prefix(sent);
  }
  return {};
}

// The routes whose answers may also have a type that valid_attachment_content_type accepts.
bool attachment_route(const LocalRequest& r) {
  return std::holds_alternative<AttachmentDownload>(r) ||
         std::holds_alternative<VisualGeneration>(r);
}

// The content type written to the agent, or nothing when the route may not relay it.
std::optional<std::string> accepted_content_type(const LocalRequest& request,
                                                 const AnswerHead& head) {
  const auto value = head.header("content-type");
  // An answer without a content type is passed on as JSON.
  if (!value) return std::string(kJson);
  // The value is later pasted into the response head, so CR, LF and other control bytes except tab
  // must not get through. Bytes above 0x7E fail as well, whether char is signed or not.
  const bool visible = std::all_of(value->begin(), value->end(),
                                   [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  if (!visible) return std::nullopt;
  if (valid_response_content_type(*value)) return value;
  if (attachment_route(request) && valid_attachment_content_type(*value)) return value;
  // Only the comparison drops the parameters and outer blanks; the full value is returned, so
  // "text/plain; charset=utf-8" reaches the agent with its charset.
  if (std::holds_alternative<DocumentPages>(request)) {
    std::string_view media = *value;
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
      media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    if (utf8::ascii_iequals(media, "text/plain")) return value;
  }
  return std::nullopt;
}

// Kept when 1 to 128 printable ASCII characters.
std::optional<std::string> retry_after(const AnswerHead& head) {
  auto value = head.header("retry-after");
  // An unfit value costs only this header; the answer itself is still relayed.
  if (!value || value->empty() || value->size() > 128 ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
    return std::nullopt;
  }
  return value;
}

// kUndecided lasts until the head callback has chosen. kAnswered means a stable error was written
// in place of the upstream answer, kBuffered that nothing has been sent yet, and kStreamed that
// the head goes out at once and chunks follow.
enum class Mode { kUndecided, kAnswered, kBuffered, kStreamed };

}  // namespace

// Building the call may use up an approved digest, so it must be done once per request.
std::optional<UpstreamRequest> upstream_request(const LocalRequest& request, BrokerState& state) {
  Call call = call_for(request, state.upstream);
  UpstreamRequest up;
  up.method = call.method;
  up.url = std::move(call.url);
  if (call.content_type) up.headers.emplace_back("Content-Type", *call.content_type);
  if (auto digest = take_e10_digest(request, state)) {
    up.headers.emplace_back("X-Dravon-E10-Approved-Digest", std::move(*digest));
  }
  if (call.authorization) {
    up.headers.emplace_back("Authorization", "Bearer " + state.upstream.authorization.task_token);
  }
  if (state.upstream.desktop_bridge_token) {
    up.headers.emplace_back("X-Dravon-Desktop-Bridge-Token", *state.upstream.desktop_bridge_token);
  }
  if (call.accept) up.headers.emplace_back("Accept", *call.accept);
  if (call.trace && call.trace->traceparent) {
    up.headers.emplace_back("traceparent", *call.trace->traceparent);
  }
  if (call.trace && call.trace->tracestate) {
    up.headers.emplace_back("tracestate", *call.trace->tracestate);
  }
  // Checked once the list is complete, so that tokens and values from the agent pass the same
  // test. One bad value gives up the whole call instead of dropping that header.
  for (const auto& [name, value] : up.headers) {
    if (!sendable(value)) return std::nullopt;
  }
  if (call.body) up.body = std::string_view(*call.body);
  return up;
}

// An empty result means answered or deliberately closed, not that upstream succeeded. Upstream
// failures become a stable error or a stream without its last chunk; the error value is kept for
// the agent's socket.
std::expected<void, int> relay(int fd, const LocalRequest& request, BrokerState& state) {
  auto up = upstream_request(request, state);
  if (!up) return {};  // closed without an answer
  // Comes before perform, so a stopping broker answers 503 without starting an upstream call.
  if (state.stop.load()) return write_stable_error(fd, 503, kBrokerRejected);

  const std::string_view kind = route_name(request);
  const bool pages = std::holds_alternative<DocumentPages>(request);
  const bool metadata = std::holds_alternative<AttachmentMetadata>(request);
  const bool upload_authorize = std::holds_alternative<AttachmentUploadAuthorize>(request);
  // 84 MiB for document pages against 32 MiB elsewhere, counted in body bytes without the chunk
  // framing.
  const std::uint64_t cap = pages ? kDocumentPagesRelayCap : kRelayCap;
  const auto relay_start = Clock::now();
  const auto elapsed = [&] { return Clock::now() - relay_start; };

  Mode mode = Mode::kUndecided;
  // Holds the errno of the failed write. Once it is set, the write helper sends nothing more, and
  // relay returns it after perform.
  std::optional<int> write_error;
  std::uint16_t status = 0;
  std::string content_type;
  std::string head_text;
  std::string buffered;
  std::uint64_t relayed = 0;
  bool over_cap = false;
  bool stopped = false;

  const auto write = [&](std::string_view bytes) {
    if (write_error) return false;
    if (auto sent = send_all(fd, bytes); !sent) write_error = sent.error();
    return !write_error;
  };
  // Its false is returned straight from the head callback. perform has to stop on it, because the
  // body callback has no branch for kAnswered and would send chunks after the error.
  const auto answer_with = [&](const EgressFailure& failure) {
    mode = Mode::kAnswered;
    write(stable_error_response(failure.http_status, failure.code));
    return false;
  };

  egress_transport::Receiver receiver;
  receiver.head = [&](const AnswerHead& head) {
    status = head.status;
    if (state.stop.load()) {
      mode = Mode::kAnswered;
      write(stable_error_response(503, kBrokerRejected));
      return false;
    }
    const auto receipt = provider_response_receipt(head);
    const std::string_view source =
        receipt ? "provider_endpoint_http_response" : "control_plane_http_response";
    const auto diagnostic = diagnostic_response_content_type(head);
    // A 502 is replaced by a stable error, except for document pages, where it is logged below
    // like other error statuses and relayed with its body.
    if (status == 502 && !pages) {
      const EgressFailure failure{"MODEL_UPSTREAM_BAD_GATEWAY", source, "response_status",
                                  "http_502", 502};
      log_model_egress_failure(state, kind, failure, elapsed(), {receipt, status, diagnostic});
      return answer_with(failure);
    }
    // Logged but not replaced: a 429, for instance, still goes on to the content type check and
    // reaches the agent with its own status and Retry-After.
    if (status >= 400 && status <= 599) {
      log_model_egress_failure(
          state, kind,
          {"MODEL_UPSTREAM_HTTP_ERROR", source, "response_status", "http_error", status}, elapsed(),
          {receipt, status, diagnostic});
    }
    // A redirect is neither followed nor passed on. The agent gets a 502, while the log entry
    // keeps the real status.
    if (status >= 300 && status <= 399) {
      const EgressFailure failure{"MODEL_EGRESS_RESPONSE_INVALID", "runner_response_validation",
                                  "validate_response", "redirect_response", 502};
      log_model_egress_failure(state, kind, failure, elapsed(), {std::nullopt, status, diagnostic});
      return answer_with(failure);
    }
    auto accepted = accepted_content_type(request, head);
    if (!accepted) {
      const EgressFailure failure{"MODEL_EGRESS_RESPONSE_INVALID", "runner_response_validation",
                                  "validate_response", "invalid_content_type", 502};
      log_model_egress_failure(state, kind, failure, elapsed(), {std::nullopt, status, diagnostic});
      return answer_with(failure);
    }
    content_type = std::move(*accepted);
    // The head is written anew: of the upstream headers only Content-Type and Retry-After are
    // carried over. An upstream length would not fit, since the body goes out chunked.
    head_text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                "\r\nContent-Type: " + content_type + "\r\n";
    if (auto after = retry_after(head)) head_text += "Retry-After: " + *after + "\r\n";
    head_text +=
        "Transfer-Encoding: chunked\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    // Only a 2xx is held back on these two routes; an error such as a 404 is streamed like any
    // other answer.
    if (status >= 200 && status <= 299 && (metadata || upload_authorize)) {
      mode = Mode::kBuffered;
      return true;
    }
    mode = Mode::kStreamed;
    if (!write(head_text)) return false;
    if (state.stop.load()) {
      stopped = true;
      return false;
    }
    return true;
  };
  receiver.body = [&](std::string_view bytes) {
    if (mode == Mode::kBuffered) {
      const std::size_t room = kRelayCap + 1 - buffered.size();
      buffered.append(bytes.substr(0, room));
      if (bytes.size() > room) {
        over_cap = true;
        return false;
      }
      return true;
    }
    if (state.stop.load()) {
      stopped = true;
      return false;
    }
    relayed += bytes.size();
    // Tested before sending, so a piece that would cross the cap is dropped whole: with 100 bytes
    // left, a 101-byte piece sends nothing.
    if (relayed > cap) {
      over_cap = true;
      return false;
    }
    if (auto sent = send_chunk(fd, bytes); !sent) {
      write_error = sent.error();
      return false;
    }
    // Read again because the flag may have been set while the send was under way.
    if (state.stop.load()) {
      stopped = true;
      return false;
    }
    return true;
  };

  // The callbacks refer to locals of this call, so perform must be finished with them when it
  // returns.
  const auto outcome = egress_transport::perform(
      *up, state.limits, state.stop, [fd] { return agent_gone(fd); }, receiver);

  // Without a head nothing has been written to the agent, so a complete error answer can still be
  // sent.
  if (!outcome.head_received) {
    const EgressFailure failure = classify_upstream_error(outcome);
    log_model_egress_failure(state, kind, failure, elapsed());
    return write_stable_error(fd, failure.http_status, failure.code);
  }
  // Comes before the switch, because nothing more can be delivered once the agent's socket has
  // failed.
  if (write_error) return std::unexpected(*write_error);
  switch (mode) {
    case Mode::kUndecided:
    case Mode::kAnswered:
      return {};
    case Mode::kBuffered: {
      // Going over the cap makes the body callback return false, which can show up as a failure
      // too; that case must pass on to the 502 below.
      if (outcome.failure != Failure::kNone && !over_cap) return {};  // read failed: no answer
      // Must run before the answer is sent, since the agent may act on the body as soon as it has
      // it. Only two routes buffer, so not metadata means upload authorize.
      const bool issued = !over_cap && (metadata ? remember_attachment_download(state, buffered)
                                                 : remember_attachment_upload(state, buffered));
      if (!issued) {
        const EgressFailure failure{"MODEL_EGRESS_RESPONSE_INVALID", "runner_response_validation",
                                    "validate_response", "invalid_attachment_response", 502};
        log_model_egress_failure(state, kind, failure, elapsed(),
                                 {std::nullopt, status, content_type});
        return write_stable_error(fd, 502, failure.code);
      }
      std::string answer = head_text;
      // An empty body must not go through chunk: its zero size line would already end the message,
      // and the last chunk below would follow as stray bytes.
      if (!buffered.empty()) answer += chunk(buffered);
      answer += "0\r\n\r\n";
      if (auto sent = send_all(fd, answer); !sent) return std::unexpected(sent.error());
      return {};
    }
    case Mode::kStreamed:
      // The last chunk is sent only after a clean end. A broken stream closes without it, which
      // lets the agent tell a cut answer from a complete one.
      if (outcome.failure == Failure::kNone) {
        if (auto sent = send_all(fd, "0\r\n\r\n"); !sent) return std::unexpected(sent.error());
        return {};
      }
      // Ends brought about by the callbacks themselves, through a false return, the stop flag or
      // the cap, are not logged as stream failures.
      if (outcome.failure != Failure::kReceiver && !stopped && !over_cap) {
        log_stream_end(state, kind, elapsed(), relayed, stream_end_cause(outcome));
      }
      return {};
  }
  return {};
}

}  // namespace dravon::egress_broker
