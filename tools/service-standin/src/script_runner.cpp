/*
 * Plays a parsed Script against a StandinService and gathers what went wrong into a RunOutcome.
 * run_script first reserves with the service every request id written into the script's envelopes,
 * then hands the script to a Runner. Runner::run accepts the agent and its hello, then either
 * refuses the hello and waits for the link to end, or performs each step and finishes by waiting
 * for replies or for the end. Every path goes through conclude(), which closes the service and
 * merges the service's violations, unanswered requests and the runner's own failures. A RunClock
 * caps each wait so that no step outlasts the run's optional deadline.
 */
#include "kivo/standin/script_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

namespace kivo::standin {
namespace {

using Clock = std::chrono::steady_clock;

// The run's clock: how long a step may wait, given the end of the whole run.
class RunClock {
 public:
  // The deadline is fixed here, so run_for counts from the Runner's construction and not from the
  // first step.
  explicit RunClock(std::optional<Millis> run_for)
      : deadline_(run_for ? std::optional(Clock::now() + *run_for) : std::nullopt) {}

  // `timeout`, or less when the run ends sooner; none means "for ever".
  Millis budget(std::optional<Millis> timeout) const {
    // Example: a 500 ms timeout with 120.3 ms of the run left gives ceil(120.3) = 121 ms; with no
    // deadline and no timeout the result stays Millis::max().
    Millis result = timeout.value_or(Millis::max());
    if (deadline_) {
      // Rounded up, so that a wait to the end of the run ends at or after it.
      result = std::min(result, std::chrono::ceil<Millis>(*deadline_ - Clock::now()));
    }
    // A deadline already passed yields a negative difference, which is clamped to a zero-length
    // wait.
    return std::max(result, Millis(0));
  }
  // Always false when no run_for was given.
  bool over() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  std::optional<Clock::time_point> deadline_;
};

// Drives one run; the fields below are shared by the steps, and its output is only meaningful
// through run().
class Runner {
 public:
  Runner(StandinService& service, const RunOptions& options)
      : service_(service), options_(options), clock_(options.run_for) {}

  // conclude() runs even when start() fails, so the service is always closed and its record always
  // reported.
  RunOutcome run(const Script& script) {
    if (start()) {
      if (options_.refuse_hello) {
        if (auto refused = service_.refuse_hello(); !refused) {
          failures_.push_back("cannot refuse the hello: " + refused.error().display());
        }
        // After a refusal the agent is expected to leave; this waits at most the reply budget for
        // that.
        service_.await_end(clock_.budget(options_.reply_timeout));
      } else {
        run_steps(script);
        finish();
      }
    }
    return conclude();
  }

 private:
  // Connects and reads the hello; false when the run cannot go on.
  bool start() {
    // note_cut_short() runs before a failure is added, so a run whose deadline or interrupt caused
    // the failure is marked cut short.
    if (auto accepted = service_.accept_agent(clock_.budget(options_.connect_timeout)); !accepted) {
      note_cut_short();
      failures_.push_back("no hello: " + accepted.error().display());
      return false;
    }
    auto hello = service_.await_hello(clock_.budget(options_.reply_timeout));
    if (!hello) {
      note_cut_short();
      failures_.push_back("no hello: " + hello.error().display());
      return false;
    }
    // Set before the refuse check, so conclude() judges an agent-ended link only after a hello was
    // actually received.
    outcome_.hello_received = true;
    // In refuse mode the answer is sent by run(), not here.
    if (options_.refuse_hello) return true;
    if (auto accepted = service_.accept_hello(); !accepted) {
      failures_.push_back("cannot answer the hello: " + accepted.error().display());
      return false;
    }
    return true;
  }

  void run_steps(const Script& script) {
    for (const ScriptStep& step : script) {
      // The deadline and interrupt are checked before every step, so an over-long run stops
      // between steps rather than inside one.
      if (note_cut_short()) return;
      // Once a script step has sent Quit, the agent ending the link is expected and not a failure.
      if (service_.ended()) {
        if (!quit_sent_)
          failures_.push_back(fmt::format("the link ended before line {}", step.line));
        return;
      }
      // Each action type picks its own perform() overload.
      std::visit([&](const auto& action) { perform(step.line, action); }, step.action);
    }
  }

  // The script's envelope text is sent verbatim; the service books the parsed envelope in its
  // ledger first.
  void perform(std::size_t line, const SendEnvelope& send) {
    if (std::holds_alternative<protocol::Quit>(send.envelope.message)) quit_sent_ = true;
    report_send(line, service_.send_envelope_text(send.text, send.envelope));
  }

  // The command is copied so that filling in the capture epoch leaves the script unchanged.
  void perform(std::size_t line, const SendCommand& send) {
    protocol::ServiceToAgent command = send.command;
    if (send.fill_capture_epoch) {
      // std::get throws std::bad_variant_access unless the command is StopCapture, so
      // fill_capture_epoch is only set on such steps.
      std::get<protocol::StopCapture>(command).capture_epoch = service_.capture_epoch();
    }
    if (std::holds_alternative<protocol::Quit>(command)) quit_sent_ = true;
    // The service assigns the next free request id.
    auto sent = service_.send_numbered(std::move(command));
    // Only success or the error matters here, so the returned id is dropped.
    report_send(line, sent ? Result<void>() : Result<void>(fail(sent.error())));
  }

  void perform(std::size_t, const WaitFor& wait) {
    // Ends early with the link: there is nothing left to wait for.
    service_.await_end(clock_.budget(wait.duration));
  }

  // kAwaitReplies waits until the ledger has every reply; any other type waits for a document of
  // that type after cursor_.
  void perform(std::size_t line, const AwaitDocument& await) {
    bool arrived = false;
    if (await.type == kAwaitReplies) {
      arrived = service_.await_replies(clock_.budget(await.timeout));
    } else {
      // cursor_ is shared by every await in the run, so a second await of the same type needs a
      // newer document than the one the first found.
      arrived =
          service_.await_document(await.type, &cursor_, clock_.budget(await.timeout)).has_value();
    }
    // A missed wait in a run that was cut short records no failure of its own.
    if (arrived || note_cut_short()) return;
    const std::string what = await.type == kAwaitReplies
                                 ? std::string("the replies")
                                 : fmt::format("a \"{}\" document", await.type);
    if (service_.ended()) {
      failures_.push_back(fmt::format("line {}: the link ended before {} came", line, what));
    } else {
      // The message gives the script's timeout, even when the run's deadline shortened the actual
      // wait.
      failures_.push_back(
          fmt::format("line {}: {} did not come within {} ms", line, what, await.timeout.count()));
    }
  }

  void perform(std::size_t line, const SendFrame& send) {
    // A frame write may block for as long as a reply may take, capped by the run's end.
    const Millis timeout = clock_.budget(options_.reply_timeout);
    report_send(
        line,
        std::visit(
            [&](const auto& frame) {
              // The frame alternative decides which channel it is written to.
              if constexpr (std::is_same_v<std::decay_t<decltype(frame)>, protocol::BulkFrame>) {
                return service_.write_bulk_frame(frame, timeout);
              } else {
                return service_.write_media_frame(frame, timeout);
              }
            },
            send.frame));
  }

  void report_send(std::size_t line, const Result<void>& sent) {
    if (!sent) failures_.push_back(fmt::format("line {}: {}", line, sent.error().display()));
  }

  void finish() {
    // With until_quit or run_for the run waits for the link's end, limited only by the run's
    // deadline; otherwise it waits for outstanding replies.
    if (options_.until_quit || options_.run_for) {
      // The link's end, or the run's (cut short).
      service_.await_end(clock_.budget(std::nullopt));
    } else {
      service_.await_replies(clock_.budget(options_.reply_timeout));
    }
    note_cut_short();
  }

  // Failures are ordered: record violations first, then unanswered requests, then the runner's
  // failures in the order they arose.
  RunOutcome conclude() {
    // Read before close(), which itself sets ended and may set closed_locally, so afterwards the
    // agent's own leaving could no longer be told apart.
    const bool ended_by_agent = service_.ended() && !service_.closed_locally();
    service_.close();
    if (ended_by_agent && !quit_sent_ && !options_.refuse_hello && outcome_.hello_received) {
      failures_.push_back("the agent ended the link without being asked to quit");
    }
    outcome_.failures = service_.violations();
    // A cut-short run stopped waiting for replies, so missing replies are not counted against it.
    if (!outcome_.cut_short) {
      for (const UnansweredRequest& request : service_.unanswered()) {
        outcome_.failures.push_back(
            fmt::format("no reply to request {} (\"{}\")", request.request_id, request.command));
      }
    }
    outcome_.failures.insert(outcome_.failures.end(), failures_.begin(), failures_.end());
    return std::move(outcome_);
  }

  // Marks the run cut short when its time is up or it was interrupted.
  bool note_cut_short() {
    if (clock_.over() || service_.interrupted()) outcome_.cut_short = true;
    return outcome_.cut_short;
  }

  StandinService& service_;
  const RunOptions& options_;
  RunClock clock_;
  RunOutcome outcome_;
  std::vector<std::string> failures_;
  std::size_t cursor_ = 0;
  bool quit_sent_ = false;
};

}  // namespace

// Reserving every scripted request id before the run starts keeps the ids the service numbers
// itself in send_numbered() from reusing one the script will send later.
RunOutcome run_script(StandinService& service, const Script& script, const RunOptions& options) {
  for (const ScriptStep& step : script) {
    if (const auto* send = std::get_if<SendEnvelope>(&step.action);
        send && send->envelope.request_id) {
      service.reserve_request_id(*send->envelope.request_id);
    }
  }
  return Runner(service, options).run(script);
}

}  // namespace kivo::standin
