/*
 * Plays the service end of the agent link: listens on a socket path, accepts one agent, records
 * its hello and documents, answers or refuses the hello, and sends commands and frames. All shared
 * state lives in State under one mutex, and its condition variable is notified on each change, so
 * the await_* methods block on predicates over the AgentRecord. The connection's event handler
 * runs on_message, which feeds the record through take() and then keep(), with the user callbacks
 * called in between. accept_hello makes two socket pairs, keeps one end of each in a frame channel
 * and sends the other ends to the agent in the reply. The calls go listen, accept_agent,
 * await_hello, then accept_hello or refuse_hello once; close() ends the link and also runs from
 * the destructor.
 */
#include "kivo/standin/standin_service.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "frame_channel.hpp"
#include "kivo/xpc/connection.hpp"
#include "kivo/xpc/listener.hpp"
#include "kivo/xpc/message_kind.hpp"
#include "kivo/xpc/service_path.hpp"

namespace kivo::standin {
namespace {

using Clock = std::chrono::steady_clock;
using MediaChannel = detail::FrameChannel<protocol::MediaFrame>;
using BulkChannel = detail::FrameChannel<protocol::BulkFrame>;

// How long close() lets the readers drain the sockets of an agent that left.
constexpr Millis kDrainTimeout{1000};
// Far enough for "for ever", near enough not to overflow the clock.
constexpr Millis kLongestWait = std::chrono::hours(24 * 365);

// Negative timeouts become zero and Millis::max() becomes kLongestWait, so Clock::now() + timeout
// cannot overflow.
Millis bounded(Millis timeout) {
  return std::clamp(timeout, Millis(0), kLongestWait);
}

// SOCK_CLOEXEC keeps both ends from being inherited across exec; errno is read at once, before any
// other call can change it.
Result<std::pair<UniqueFd, UniqueFd>> socket_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(KivoError::io_errno(errno));
  }
  return std::pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

}  // namespace

// Shared by the caller's threads, the connection's event handler and the frame channels' hooks.
struct StandinService::State {
  explicit State(std::uint64_t generation) : record(generation) {}

  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex;
  // Told whenever the record, the end of the link or the interrupt changes.
  std::condition_variable changed;
  bool interrupted = false;

  // Only accept_agent() replaces it; interrupt() may stop it meanwhile.
  std::mutex listener_mutex;
  std::optional<xpc::Listener> listener;

  // Moved out by close(); its absence is what send_text reports as not connected.
  std::optional<xpc::Connection> connection;
  // Sends without holding `mutex`; a no-op once the link has ended.
  std::optional<xpc::Sender> sender;
  // Set by claim_hello(), so at most one answer to the hello is attempted.
  bool hello_answered = false;
  AgentRecord record;
  // Set by the link's end event and by every close().
  bool ended = false;
  // True only when close() found the link still up, which tells the agent leaving apart from the
  // service hanging up.
  bool closed_locally = false;

  // Made by accept_hello(), kept until the service goes.
  std::unique_ptr<MediaChannel> media;
  // Both stay null until accept_hello succeeds; the frame methods below test for that.
  std::unique_ptr<BulkChannel> bulk;

  // Waits until `done()` or `timeout`; false only on time-out.
  template <class Predicate>
  bool wait(std::unique_lock<std::mutex>& lock, Millis timeout, Predicate done) {
    return changed.wait_until(lock, Clock::now() + bounded(timeout), done);
  }

  // Takes mutex itself, so it must not be called while the mutex is held.
  void add_violation(std::string text) {
    std::lock_guard lock(mutex);
    record.add_violation(std::move(text));
  }

  // What a frame channel tells the record; `deliver` is the caller's callback.
  template <class Frame>
  typename detail::FrameChannel<Frame>::Hooks hooks(
      const std::function<void(const Frame&)>& deliver) {
    // check runs under the mutex, deliver runs without it, and fault books a violation; each
    // captures this, so the channels must stop before the State goes.
    return {
        .check =
            [this](const Frame& frame) {
              std::lock_guard lock(mutex);
              record.check_frame(frame);
            },
        .deliver = deliver,
        .fault = [this](std::string text) { add_violation(std::move(text)); },
    };
  }
};

StandinService::StandinService(StandinOptions options)
    : options_(std::move(options)),
      socket_path_(xpc::service_socket_path(options_.root, xpc::kAgentServiceName)),
      state_(std::make_unique<State>(options_.generation)) {}

// The service is built first so that the socket path derived from its options is known before
// anything is created on disk.
Result<std::unique_ptr<StandinService>> StandinService::listen(StandinOptions options) {
  std::unique_ptr<StandinService> service(new StandinService(std::move(options)));
  std::error_code error;
  // The error_code overload does not throw, and a directory that already exists is not an error.
  std::filesystem::create_directories(service->socket_path_.parent_path(), error);
  if (error) {
    return fail(
        KivoError::io(IoKind::kOther,
                      fmt::format("cannot create {}: {}",
                                  service->socket_path_.parent_path().string(), error.message())));
  }
  Result<xpc::Listener> listener = xpc::Listener::bind(service->socket_path_);
  if (!listener) return fail(std::move(listener).error());
  service->state_->listener.emplace(std::move(*listener));
  return service;
}

// Closing here stops the channels and the connection before State, which their handlers use, is
// destroyed.
StandinService::~StandinService() {
  close();
}

Result<void> StandinService::accept_agent(Millis timeout) {
  State& s = *state_;
  xpc::Listener* listener = nullptr;
  {
    // The order is listener_mutex then mutex; an interrupt that already happened fails the call
    // before any wait.
    std::lock_guard guard(s.listener_mutex);
    if (!s.listener) return fail(KivoError::invalid_message("not listening any more"));
    listener = &*s.listener;
    std::lock_guard lock(s.mutex);
    if (s.interrupted) return fail(KivoError::invalid_message("interrupted"));
  }
  // interrupt() stops the listener, which ends the wait at once.
  Result<UniqueFd> socket = listener->accept_within(bounded(timeout));
  {
    std::lock_guard guard(s.listener_mutex);
    s.listener.reset();  // one agent only: later ones find no socket
  }
  if (!socket) {
    // A time-out is reported with the caller's timeout instead of the listener's own text.
    if (socket.error().kind() == KivoError::Kind::kIo &&
        socket.error().io_kind() == IoKind::kTimedOut) {
      return fail(KivoError::io(IoKind::kTimedOut,
                                fmt::format("no agent connected within {} ms", timeout.count())));
    }
    // A stopped listener shows up as some other error; the interrupt flag tells that case apart.
    if (interrupted()) return fail(KivoError::invalid_message("interrupted"));
    return fail(std::move(socket).error());
  }

  xpc::Connection connection = xpc::Connection::adopt(std::move(*socket));
  // Any event other than a message ends the link and wakes every waiter.
  connection.set_event_handler([this](xpc::Event event) {
    if (const auto* wire = std::get_if<xpc::WireMessage>(&event)) return on_message(*wire);
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
    }
    state_->changed.notify_all();
  });
  // The service reads its link as promptly as the agent does: documents are
  // timed where this reader hands them over, so a reader left waiting for a
  // processor would add its own wait to every reply.
  connection.resume(xpc::ReaderPriority::kUrgent);
  // The sender is a copy, so later sends take it out of State under the lock and then send without
  // holding the lock.
  std::lock_guard lock(s.mutex);
  s.sender.emplace(connection.sender());
  s.connection.emplace(std::move(connection));
  return ok();
}

// take() runs under the lock and the callbacks without it, so a callback may call this service's
// getters without deadlocking.
void StandinService::on_message(const xpc::WireMessage& wire) {
  State& s = *state_;
  std::optional<AgentRecord::Arrival> arrival;
  {
    std::lock_guard lock(s.mutex);
    arrival = s.record.take(wire.message_id, wire.message);
  }
  if (!arrival) {
    // A fault, which may have settled the hello too.
    s.changed.notify_all();
    return;
  }
  if (const auto* hello = std::get_if<AgentHello>(&*arrival)) {
    if (options_.on_hello) options_.on_hello(hello->raw, hello->decoded);
  } else if (options_.on_document) {
    options_.on_document(std::get<AgentDocument>(*arrival));
  }
  {
    std::lock_guard lock(s.mutex);
    // Kept only after the callbacks ran, so a waiter never sees an arrival before the callbacks
    // have seen it.
    s.record.keep(std::move(*arrival));
  }
  // Told after unlocking, so that a waiter woken here does not go straight
  // back to sleep on the mutex. close() waits for this handler, so the state
  // is still there.
  s.changed.notify_all();
}

Result<protocol::HelloRequest> StandinService::await_hello(Millis timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // A hello that arrived wins even if the link has since ended or the run was interrupted.
  s.wait(lock, timeout, [&] { return s.record.hello().has_value() || s.ended || s.interrupted; });
  if (s.record.hello()) return *s.record.hello();
  if (s.ended) return fail(KivoError::invalid_message("the agent ended the link before its hello"));
  if (s.interrupted) return fail(KivoError::invalid_message("interrupted"));
  return fail(
      KivoError::io(IoKind::kTimedOut, fmt::format("no hello within {} ms", timeout.count())));
}

// Marks the hello answered under the lock, so of two racing calls to accept_hello and refuse_hello
// only one goes on; also fails before a connection or before any hello.
Result<std::uint64_t> StandinService::claim_hello() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.connection || !s.record.hello() || s.hello_answered) {
    return fail(KivoError::invalid_message("no hello waits for an answer"));
  }
  s.hello_answered = true;
  return *s.record.hello_message_id();
}

Result<void> StandinService::accept_hello() {
  State& s = *state_;
  auto hello_id = claim_hello();
  if (!hello_id) return fail(std::move(hello_id).error());
  // In each pair the first end stays with a local frame channel and the second end goes to the
  // agent.
  auto media = socket_pair();
  if (!media) return fail(std::move(media).error());
  auto bulk = socket_pair();
  if (!bulk) return fail(std::move(bulk).error());

  auto media_channel =
      MediaChannel::start(std::move(media->first), s.hooks(options_.on_media_frame));
  if (!media_channel) return fail(std::move(media_channel).error());
  auto bulk_channel = BulkChannel::start(std::move(bulk->first), s.hooks(options_.on_bulk_frame));
  if (!bulk_channel) return fail(std::move(bulk_channel).error());
  std::optional<xpc::Sender> sender;
  {
    std::lock_guard lock(s.mutex);
    s.media = std::move(*media_channel);
    s.bulk = std::move(*bulk_channel);
    // interrupt() only reaches channels it can see, so an interrupt that came before they existed
    // is passed on here.
    if (s.interrupted) {
      s.media->interrupt();
      s.bulk->interrupt();
    }
    // Copied under the lock so the reply can be sent without holding it.
    sender = s.sender;
  }

  xpc::Message reply;
  reply.set_uint64(std::string(xpc::kKindKey), xpc::kKindHelloAccepted);
  reply.set_uint64(std::string(xpc::kAgentGenerationKey), options_.generation);
  reply.set_fd(std::string(xpc::kMediaFdKey), std::move(media->second));
  reply.set_fd(std::string(xpc::kBulkFdKey), std::move(bulk->second));
  // Sent as the reply to the hello's own message id.
  return sender->send_reply(*hello_id, std::move(reply));
}

// A refusal carries no sockets, so no frame channels are made.
Result<void> StandinService::refuse_hello() {
  auto hello_id = claim_hello();
  if (!hello_id) return fail(std::move(hello_id).error());
  std::optional<xpc::Sender> sender;
  {
    std::lock_guard lock(state_->mutex);
    sender = state_->sender;
  }
  xpc::Message reply;
  reply.set_uint64(std::string(xpc::kKindKey), xpc::kKindHelloRejected);
  return sender->send_reply(*hello_id, std::move(reply));
}

// Can run more than once: later calls find no connection and only repeat the ending steps.
void StandinService::close() {
  State& s = *state_;
  std::optional<xpc::Connection> connection;
  bool drain = false;
  {
    std::lock_guard lock(s.mutex);
    // Only a link that is still up when close() runs counts as closed locally.
    if (!s.ended && s.connection) s.closed_locally = true;
    connection = std::move(s.connection);
    s.connection.reset();
    // An agent that ended the link is closing its sockets too: read what it
    // wrote before it went (the last frames of a capture).
    drain = !s.closed_locally && s.media;
  }
  // The ends of the sockets are expected from here on.
  if (s.media) s.media->wind_down();
  if (s.bulk) s.bulk->wind_down();
  s.changed.notify_all();
  // Cancelling delivers the last event; dropping the connection waits for it.
  if (connection) connection->cancel();
  connection.reset();
  // Both channels share one 1 s deadline; the bulk channel is waited for only if the media channel
  // ended within it.
  if (drain) {
    const auto deadline = Clock::now() + kDrainTimeout;
    if (s.media->wait_ended(deadline)) (void)s.bulk->wait_ended(deadline);
  }
  {
    std::lock_guard lock(s.mutex);
    // Set in every case, so every await returns after close().
    s.ended = true;
  }
  s.changed.notify_all();
  if (s.media) s.media->stop();
  if (s.bulk) s.bulk->stop();
  // Dropping the listener makes any later accept_agent fail with "not listening any more".
  std::lock_guard guard(s.listener_mutex);
  s.listener.reset();
}

// Wraps the text as a command message on the XPC link; fails once close() has dropped the
// connection.
Result<void> StandinService::send_text(std::string text) {
  std::optional<xpc::Sender> sender;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->connection) return fail(KivoError::not_connected());
    sender = state_->sender;
  }
  xpc::Message message;
  message.set_uint64(std::string(xpc::kKindKey), xpc::kKindCommand);
  message.set_data(std::string(xpc::kPayloadKey), std::move(text));
  return sender->send(std::move(message));
}

// The id is reserved, the envelope stamped and booked in one locked step, so the ledger never sees
// a half-made envelope.
Result<protocol::ServiceEnvelope> StandinService::send_command(
    protocol::ServiceToAgent command, std::optional<std::uint64_t> request_id) {
  protocol::ServiceEnvelope envelope;
  {
    std::lock_guard lock(state_->mutex);
    RequestLedger& ledger = state_->record.ledger();
    if (request_id) ledger.reserve_request_id(*request_id);
    envelope = protocol::ServiceEnvelope{request_id, ledger.stamp_for(command), std::move(command)};
    // Booked before it leaves, so that the quickest reply finds it.
    ledger.record_sent(envelope);
  }
  KIVO_TRY(send_text(protocol::encode_service_envelope(envelope)));
  return envelope;
}

// The id is taken under the lock, then booked again by send_command as reserved.
Result<std::uint64_t> StandinService::send_numbered(protocol::ServiceToAgent command) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->record.ledger().next_request_id();
  }
  KIVO_TRY(send_command(std::move(command), id));
  return id;
}

Result<void> StandinService::send_envelope(const protocol::ServiceEnvelope& envelope) {
  return send_envelope_text(protocol::encode_service_envelope(envelope), envelope);
}

// Books the given envelope but sends text as given, which lets a script send wording other than
// the envelope's own encoding.
Result<void> StandinService::send_envelope_text(std::string_view text,
                                                const protocol::ServiceEnvelope& envelope) {
  {
    std::lock_guard lock(state_->mutex);
    state_->record.ledger().record_sent(envelope);
  }
  return send_text(std::string(text));
}

void StandinService::reserve_request_id(std::uint64_t request_id) {
  std::lock_guard lock(state_->mutex);
  state_->record.ledger().reserve_request_id(request_id);
}

std::optional<AgentDocument> StandinService::await_document(std::string_view type,
                                                            std::size_t* cursor, Millis timeout) {
  State& s = *state_;
  std::optional<AgentDocument> found;
  std::unique_lock lock(s.mutex);
  // The predicate repeats the search on every wake and advances *cursor past what it looks at, so
  // a found document is not found again with the same cursor.
  s.wait(lock, timeout, [&] {
    found = s.record.find_document(type, cursor);
    return found || s.ended || s.interrupted;
  });
  return found;
}

std::optional<AgentDocument> StandinService::await_reply(std::uint64_t request_id, Millis timeout) {
  State& s = *state_;
  std::optional<AgentDocument> found;
  std::unique_lock lock(s.mutex);
  // Returns nothing when the link ends, the run is interrupted or time runs out first.
  s.wait(lock, timeout, [&] {
    found = s.record.find_reply(request_id);
    return found || s.ended || s.interrupted;
  });
  return found;
}

bool StandinService::await_replies(Millis timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.wait(lock, timeout,
         [&] { return s.record.ledger().all_answered() || s.ended || s.interrupted; });
  // The answer is the ledger's state, so a wake by the link's end or an interrupt still returns
  // true if every reply had arrived.
  return s.record.ledger().all_answered();
}

bool StandinService::await_end(Millis timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.wait(lock, timeout, [&] { return s.ended || s.interrupted; });
  // False after an interrupt or a time-out with the link still up.
  return s.ended;
}

// The channel methods read the pointers without the mutex; they are set only once, in
// accept_hello, and not cleared until the service goes.
Result<protocol::MediaFrame> StandinService::next_media_frame(Millis timeout) {
  if (!state_->media) return fail(KivoError::not_connected());
  return state_->media->next(bounded(timeout));
}

Result<protocol::BulkFrame> StandinService::next_bulk_frame(Millis timeout) {
  if (!state_->bulk) return fail(KivoError::not_connected());
  return state_->bulk->next(bounded(timeout));
}

Result<void> StandinService::write_media_frame(const protocol::MediaFrame& frame, Millis timeout) {
  if (!state_->media) return fail(KivoError::not_connected());
  return state_->media->write(frame, timeout);
}

Result<void> StandinService::write_bulk_frame(const protocol::BulkFrame& frame, Millis timeout) {
  if (!state_->bulk) return fail(KivoError::not_connected());
  return state_->bulk->write(frame, timeout);
}

// Stops only the bulk channel; the media channel and the XPC link stay up.
void StandinService::close_bulk() {
  if (!state_->bulk) return;
  state_->bulk->wind_down();
  state_->bulk->stop();
}

void StandinService::interrupt() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.interrupted = true;
    // Done under the lock, the same lock accept_hello holds when it checks the flag, so each
    // channel is interrupted exactly once.
    if (s.media) s.media->interrupt();
    if (s.bulk) s.bulk->interrupt();
  }
  s.changed.notify_all();
  std::lock_guard guard(s.listener_mutex);
  // Stopping the listener ends a waiting accept_within at once.
  if (s.listener) s.listener->stop();
}

bool StandinService::interrupted() const {
  std::lock_guard lock(state_->mutex);
  return state_->interrupted;
}

std::uint64_t StandinService::generation() const {
  return options_.generation;
}

std::uint64_t StandinService::capture_epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->record.ledger().capture_epoch();
}

void StandinService::set_capture_epoch(std::uint64_t epoch) {
  std::lock_guard lock(state_->mutex);
  state_->record.ledger().set_capture_epoch(epoch);
}

std::optional<protocol::HelloRequest> StandinService::hello() const {
  std::lock_guard lock(state_->mutex);
  const auto& hello = state_->record.hello();
  // Empty when no hello came yet and also when the hello was settled as failed.
  if (!hello || !*hello) return std::nullopt;
  return **hello;
}

bool StandinService::hello_received() const {
  std::lock_guard lock(state_->mutex);
  const auto& hello = state_->record.hello();
  return hello && *hello;
}

bool StandinService::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool StandinService::closed_locally() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed_locally;
}

std::vector<std::string> StandinService::violations() const {
  std::lock_guard lock(state_->mutex);
  return state_->record.violations();
}

std::vector<UnansweredRequest> StandinService::unanswered() const {
  std::lock_guard lock(state_->mutex);
  return state_->record.ledger().unanswered();
}

}  // namespace kivo::standin
