// A bulk socket installed in an AgentState as the runtime installs it, with
// the service's end left to the test. Shut down and joined when it goes, so
// declare it after the state it serves.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "runtime/agent_state.hpp"
#include "socket_test_support.hpp"
#include "sockets/bulk_writer.hpp"

namespace kivo::agent::testing {

class StateBulkSocket {
 public:
  StateBulkSocket() = default;
  StateBulkSocket(const StateBulkSocket&) = delete;
  StateBulkSocket& operator=(const StateBulkSocket&) = delete;
  ~StateBulkSocket() {
    stop_ = true;
    if (state_ != nullptr && state_->bulk_writer) {
      state_->bulk_writer->shutdown_socket();
      state_->bulk_writer.reset();
    }
    (void)writer_thread_.join();
  }

  // Empty on success, else why it could not be installed.
  std::string install(AgentState& state, std::shared_ptr<const Clock> clock) {
    auto installed = install_bulk_socket(std::move(pair_.agent), stop_, std::move(clock));
    if (!installed) return installed.error().display();
    state_ = &state;
    state.bulk_writer = std::move(installed->writer);
    writer_thread_ = std::move(installed->writer_thread);
    return {};
  }

  // The service's end.
  int peer() const { return pair_.peer.get(); }
  // Nothing queued and nothing unread on the service's end.
  bool idle() const { return state_->bulk_writer->queued() == 0 && readable_bytes(peer()) == 0; }

 private:
  AgentState* state_ = nullptr;
  SocketPair pair_;
  std::atomic<bool> stop_{false};
  OwnedThread writer_thread_;
};

}  // namespace kivo::agent::testing
