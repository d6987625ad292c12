/*
 * Checks and keeps everything the agent sends. take() sorts one wire message into a decoded hello
 * or a document, or records a violation and drops it; keep() stores that Arrival, records decode
 * failures and passes replies to the request ledger. Documents sit in a bounded history and carry
 * a global arrival index, so find_document() and find_reply() convert that index into a deque
 * position. Frame checks compare media stamps with the ledger's generation, and violations are
 * de-duplicated by text while keeping the order they were first seen.
 */
#include "kivo/standin/agent_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "kivo/xpc/message_kind.hpp"

namespace kivo::standin {
namespace {

// Copies the bytes one char each, with no decoding or validation.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A short excerpt of a document for a violation text.
std::string excerpt(std::string_view raw) {
  // A 200-character document becomes its first 120 characters plus "...", 123 characters in all.
  constexpr std::size_t kMax = 120;
  return raw.size() <= kMax ? std::string(raw) : std::string(raw.substr(0, kMax)) + "...";
}

}  // namespace

std::string_view AgentDocument::type() const {
  return envelope ? protocol::agent_message_type(envelope->message) : std::string_view();
}

std::optional<AgentRecord::Arrival> AgentRecord::take(std::uint64_t message_id,
                                                      const xpc::Message& message) {
  const std::optional<std::uint64_t> kind = message.uint64(xpc::kKindKey);
  const auto payload = message.data(xpc::kPayloadKey);
  // "none" stands in violation texts when the message has no kind key.
  const std::string kind_text = kind ? fmt::format("{}", *kind) : std::string("none");

  // Only the very first message, of any kind, can be the hello; a later kind 1 falls to the
  // second-hello branch below.
  const bool first = !hello_message_id_.has_value();
  if (first) hello_message_id_ = message_id;
  if (first && kind == xpc::kKindHello) {
    // A hello without a payload decodes the empty string, so keep() reports its failure rather
    // than this method.
    std::string raw = payload ? text_of(*payload) : std::string();
    Result<protocol::HelloRequest> decoded = protocol::decode_hello_request(raw);
    return Arrival(AgentHello{std::move(raw), std::move(decoded)});
  }
  if (first) {
    add_violation(fmt::format("the agent's first message has kind {}, not a hello", kind_text));
    // The hello is marked failed, so hello_ holds an error instead of staying empty, and the
    // message is then judged like any later one.
    hello_.emplace(fail(KivoError::invalid_message("the first message was no hello")));
  }
  if (kind == xpc::kKindHello) {
    add_violation("a second hello");
    return std::nullopt;
  }
  if (kind != xpc::kKindAgentDocument) {
    add_violation(fmt::format("a message of kind {} from the agent", kind_text));
    return std::nullopt;
  }
  if (!payload || payload->empty()) {
    add_violation(fmt::format("an agent document with {}", xpc::kMissingPayload));
    return std::nullopt;
  }

  AgentDocument document;
  // The index counts every document kept so far; keep_document() advances the count, take() does
  // not.
  document.index = document_count_;
  document.raw = text_of(*payload);
  Result<protocol::AgentEnvelope> envelope = protocol::decode_agent_envelope(document.raw);
  if (envelope) {
    document.envelope.emplace(std::move(*envelope));
  } else {
    document.error = envelope.error().display();
  }
  return Arrival(std::move(document));
}

void AgentRecord::keep(Arrival arrival) {
  if (auto* document = std::get_if<AgentDocument>(&arrival)) {
    keep_document(std::move(*document));
    return;
  }
  // Anything that is not a document is the hello; std::get throws otherwise.
  AgentHello& hello = std::get<AgentHello>(arrival);
  if (!hello.decoded) {
    add_violation(fmt::format("the hello does not decode ({}): {}", hello.decoded.error().display(),
                              excerpt(hello.raw)));
  }
  hello_.emplace(std::move(hello.decoded));
}

void AgentRecord::keep_document(AgentDocument document) {
  if (!document.envelope) {
    add_violation(fmt::format("a document that does not decode ({}): {}", document.error,
                              excerpt(document.raw)));
  } else if (const std::optional<std::uint64_t> request_id = document.envelope->request_id) {
    for (std::string& problem :
         ledger_.record_reply(*request_id, document.envelope->stamp, document.type())) {
      add_violation(std::move(problem));
    }
    // A later reply with the same id overwrites the entry, so find_reply() returns the newest one.
    latest_with_request_id_[*request_id] = document.index;
  }
  documents_.push_back(std::move(document));
  ++document_count_;
  // One push adds at most one document, so dropping one keeps the history at kDocumentHistory.
  if (documents_.size() > kDocumentHistory) forget_oldest();
}

void AgentRecord::forget_oldest() {
  const AgentDocument& oldest = documents_.front();
  if (oldest.envelope && oldest.envelope->request_id) {
    const auto entry = latest_with_request_id_.find(*oldest.envelope->request_id);
    // The entry is erased only while it still points at this document; a newer reply with the same
    // id keeps its entry.
    if (entry != latest_with_request_id_.end() && entry->second == oldest.index) {
      latest_with_request_id_.erase(entry);
    }
  }
  documents_.pop_front();
}

void AgentRecord::check_frame(const protocol::MediaFrame& frame) {
  std::visit(
      [&](const auto& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (std::is_same_v<F, protocol::MediaFrame::Video> ||
                      std::is_same_v<F, protocol::MediaFrame::Audio>) {
          // Video and audio frames must carry the ledger's generation; every other alternative is
          // a violation in itself.
          if (f.agent_generation != ledger_.generation()) {
            add_violation(
                fmt::format("{} frames stamped with agent generation {}, not {}",
                            std::is_same_v<F, protocol::MediaFrame::Video> ? "video" : "audio",
                            f.agent_generation, ledger_.generation()));
          }
        } else if constexpr (std::is_same_v<F, protocol::MediaFrame::Playback>) {
          add_violation("the agent wrote a playback media frame");
        } else {
          add_violation("the agent wrote a short media frame");
        }
      },
      frame.value);
}

void AgentRecord::check_frame(const protocol::BulkFrame& frame) {
  if (std::holds_alternative<protocol::BulkFrame::Clipboard>(frame.value)) {
    add_violation("the agent wrote an inbound clipboard bulk frame (0x33)");
  }
}

void AgentRecord::add_violation(std::string text) {
  // The set keeps duplicates out: a second "a second hello" is not listed again.
  if (violation_set_.insert(text).second) violations_.push_back(std::move(text));
}

std::optional<AgentDocument> AgentRecord::find_document(std::string_view type,
                                                        std::size_t* cursor) const {
  // base is the global index of documents_.front(). With 10 documents kept and 4 still held, base
  // is 6; a cursor of 3 is raised to 6, and indexes 6 to 9 map to positions 0 to 3.
  const std::size_t base = document_count_ - documents_.size();
  for (std::size_t i = std::max(*cursor, base); i < document_count_; ++i) {
    if (documents_[i - base].type() == type) {
      *cursor = i + 1;
      return documents_[i - base];
    }
  }
  *cursor = document_count_;
  return std::nullopt;
}

std::optional<AgentDocument> AgentRecord::find_reply(std::uint64_t request_id) const {
  const auto entry = latest_with_request_id_.find(request_id);
  if (entry == latest_with_request_id_.end()) return std::nullopt;
  // The entry is still held, because forget_oldest() removes entries for documents it drops.
  return documents_[entry->second - (document_count_ - documents_.size())];
}

}  // namespace kivo::standin
