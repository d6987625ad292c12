// AgentRecord: what one agent has told the service, checked as it came: its
// hello, its documents (the latest kDocumentHistory of them), the service's
// book of requests (RequestLedger), and the protocol violations found in the
// link's messages and in the frames of the two sockets.
//
// Violations: a hello or document that does not decode, a first message that
// is no hello, a second hello, a message kind the agent must not send, a
// document without payload, what the ledger finds wrong with a reply, a
// frame kind the agent never writes, and media stamped with another
// generation. The same text is booked once, however often it happens.
//
// Not thread-safe: StandinService keeps it under its lock. It does no I/O, so
// it is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kivo/core/result.hpp"
#include "kivo/protocol/agent_message.hpp"
#include "kivo/protocol/frames.hpp"
#include "kivo/protocol/hello.hpp"
#include "kivo/standin/request_ledger.hpp"
#include "kivo/xpc/message.hpp"

namespace kivo::standin {

// One kind-4 payload as it came.
struct AgentDocument {
  std::size_t index = 0;  // arrival order, from 0
  std::string raw;
  std::optional<protocol::AgentEnvelope> envelope;  // none when it did not decode
  std::string error;                                // the reader's text when it did not

  // The message type ("status"), or empty for a document that did not decode.
  std::string_view type() const;
};

// The payload of the agent's hello, as it came and decoded.
struct AgentHello {
  std::string raw;
  Result<protocol::HelloRequest> decoded;
};

// How many documents stay available to the look-ups; older ones are forgotten.
inline constexpr std::size_t kDocumentHistory = 4096;

class AgentRecord {
 public:
  explicit AgentRecord(std::uint64_t generation) : ledger_(generation) {}

  // A message off the link, in arrival order, goes through take() and then,
  // when take() gave something, keep(), before the next message: in between
  // the owner shows the hello or document to its callbacks, which thus see
  // it before any look-up finds it. take() checks the message's kind and
  // payload (a fault is booked at once and gives nothing) and decodes what
  // it carries; keep() books it (a hello or document that does not decode is
  // a violation) and makes it visible.
  using Arrival = std::variant<AgentHello, AgentDocument>;
  std::optional<Arrival> take(std::uint64_t message_id, const xpc::Message& message);
  void keep(Arrival arrival);

  // Books what is wrong with a frame the agent wrote, if anything.
  void check_frame(const protocol::MediaFrame& frame);
  void check_frame(const protocol::BulkFrame& frame);
  void add_violation(std::string text);

  // The hello, or the failure of a first message that was none; nothing
  // before the first message.
  const std::optional<Result<protocol::HelloRequest>>& hello() const { return hello_; }
  // The id of the agent's first message, which the hello reply answers.
  std::optional<std::uint64_t> hello_message_id() const { return hello_message_id_; }

  // The first document of `type` at or after `*cursor`, with the cursor
  // moved past it; nothing, with the cursor moved past every document kept,
  // when there is none.
  std::optional<AgentDocument> find_document(std::string_view type, std::size_t* cursor) const;
  // The latest document that carries `request_id`.
  std::optional<AgentDocument> find_reply(std::uint64_t request_id) const;
  // Every document so far, forgotten ones included.
  std::size_t document_count() const { return document_count_; }

  RequestLedger& ledger() { return ledger_; }
  const RequestLedger& ledger() const { return ledger_; }
  // In the order found.
  const std::vector<std::string>& violations() const { return violations_; }

 private:
  void keep_document(AgentDocument document);
  void forget_oldest();

  RequestLedger ledger_;
  std::optional<std::uint64_t> hello_message_id_;
  std::optional<Result<protocol::HelloRequest>> hello_;
  std::deque<AgentDocument> documents_;  // the latest kDocumentHistory
  std::size_t document_count_ = 0;
  // request_id -> index of the newest kept document that carries it, so
  // that a look-up for a reply does not scan the whole history.
  std::unordered_map<std::uint64_t, std::size_t> latest_with_request_id_;
  std::vector<std::string> violations_;
  std::set<std::string> violation_set_;
};

}  // namespace kivo::standin
