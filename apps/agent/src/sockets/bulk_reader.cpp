/*
 * Runs the bulk socket's read loop on its own thread. Each length-prefixed body is decoded into a
 * BulkFrame. Under the AgentState lock, the frame's route is resolved, the fitting lease is taken
 * and the frame is given to the consumer; the stamp is read under that same lock. After the lock
 * is released, the answering documents go out through the sender. A refused frame or a failed
 * check becomes one error document and the loop goes on. A read, decode or send failure, or the
 * stop flag, ends the thread.
 */
#include "sockets/bulk_reader.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "kivo/core/log.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/protocol/agent_error.hpp"
#include "sockets/socket_io.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kBulkReaderThread = "kivo-agent-bulk-reader";

// Merges the lambdas into one visitor, so std::visit can pick the handler for each alternative by
// its parameter type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// This deduction guide lets the brace form below deduce F... from the lambdas passed to it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// std::visit needs a handler for every BulkFrame alternative, so a new frame kind will not compile
// until it is handled here. A route or lease failure is returned unchanged.
Result<AgentMessages> dispatch(protocol::BulkFrame frame, BulkFrameConsumer& consumer) {
  using protocol::BulkFrame;
  return std::visit(
      Overloaded{
          [&](BulkFrame::FileData& data) -> Result<AgentMessages> {
            // The route is resolved before the lease, so an unknown route_id fails before any
            // lease check.
            auto route = consumer.routes().resolve_route(data.route_id);
            if (!route) return fail(route.error());
            auto lease = file_lease(*route);
            if (!lease) return fail(lease.error());
            return consumer.receive_file_data(data.route_id, *lease, std::move(data.task_id),
                                              data.chunk_index, std::move(data.data));
          },
          [&](BulkFrame::FileAck& ack) -> Result<AgentMessages> {
            auto route = consumer.routes().resolve_route(ack.route_id);
            if (!route) return fail(route.error());
            auto lease = file_lease(*route);
            if (!lease) return fail(lease.error());
            return consumer.receive_file_ack(ack.route_id, *lease, ack.payload);
          },
          [&](BulkFrame::Clipboard& clipboard) -> Result<AgentMessages> {
            auto route = consumer.routes().resolve_route(clipboard.route_id);
            if (!route) return fail(route.error());
            // Clipboard frames take the route table's clipboard lease instead of the file lease
            // that data and acks use.
            auto lease = consumer.routes().clipboard_lease(*route);
            if (!lease) return fail(lease.error());
            return consumer.receive_clipboard_packet(clipboard.route_id, *lease,
                                                     std::move(clipboard.packet));
          },
          [](BulkFrame::ClipboardOutbound&) -> Result<AgentMessages> {
            // This frame kind only flows from agent to service. Receiving it is answered with an
            // error document and does not end the reader.
            return fail(
                KivoError::invalid_message("service must not send ClipboardOutbound to agent"));
          },
          [](BulkFrame::DisplayThumbnail&) -> Result<AgentMessages> {
            return fail(
                KivoError::invalid_message("service must not send DisplayThumbnail to agent"));
          },
      },
      frame.value);
}

}  // namespace

AgentMessages handle_bulk_frame(protocol::BulkFrame frame, BulkFrameConsumer& consumer) {
  auto handled = dispatch(std::move(frame), consumer);
  if (handled) return std::move(*handled);
  // Turns the failure into exactly one agent_msg::Error document.
  return {protocol::agent_msg::Error{protocol::agent_error_from(handled.error())}};
}

void run_bulk_reader(UniqueFd fd, BulkReaderContext context) {
  // Its destructor runs on every return from this function, so bulk_reader_ended is called once
  // for each run, whatever ended it.
  struct ReportEnd {
    BulkReaderHooks& hooks;
    ~ReportEnd() { hooks.bulk_reader_ended(); }
  } report_end{context.hooks};

  while (!context.stop.load()) {
    auto bytes = read_framed_packet(fd.get(), protocol::kMaxBulkBodyLength, kBulkChannel);
    // A read may block while stop is set, so the flag is checked again and a frame that arrives
    // after the stop is discarded.
    if (!bytes || context.stop.load()) return;
    auto frame = protocol::decode_bulk_frame(*bytes);
    if (!frame) {
      KIVO_WARN("kivo_agent", "failed to decode bulk frame",
                kivo::log::field("error", frame.error()));
      return;
    }
    // The raw body is freed before the lock is taken, because only the decoded frame is needed
    // from here on.
    bytes.reset();

    AgentMessages documents;
    protocol::AgentStamp stamp;
    {
      // The documents and the stamp come from the same locked moment, so the stamp matches the
      // state the documents were made from.
      std::lock_guard lock(context.state_lock);
      documents = handle_bulk_frame(std::move(*frame), context.consumer);
      stamp = context.consumer.current_stamp();
    }

    // Sending happens outside the lock, so a slow XPC send does not hold up the other users of the
    // lock.
    for (const auto& document : documents) {
      if (auto sent = context.sender.send(std::nullopt, stamp, document); !sent) {
        KIVO_WARN("kivo_agent", "failed to send bulk-derived agent event over XPC",
                  kivo::log::field("error", sent.error()));
        // The documents left after the first failed send are not sent. bulk_send_failed runs
        // first, and bulk_reader_ended follows as the function returns.
        context.hooks.bulk_send_failed();
        return;
      }
    }
  }
}

Result<OwnedThread> start_bulk_reader(UniqueFd fd, BulkReaderContext context) {
  return OwnedThread::spawn(kBulkReaderThread,
                            [socket = std::make_shared<UniqueFd>(std::move(fd)), context] {
                              run_bulk_reader(std::move(*socket), context);
                            });
}

}  // namespace kivo::agent
