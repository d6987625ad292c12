// The start answer of one worker generation: ready, or the exit that came
// instead. The thread closes it when it ends, so that a thread that ended
// without answering is told apart from one that is late.
#pragma once

#include <cstdint>
#include <optional>

#include "kivo/core/one_shot.hpp"
#include "kivo/input/input_worker_exit.hpp"

namespace kivo::input::detail {

struct WorkerStart {
  // Empty: ready. Otherwise how the worker ended before it was ready.
  std::optional<InputWorkerExitReason> exit;
};

using WorkerStartShot = OneShot<WorkerStart>;

}  // namespace kivo::input::detail
