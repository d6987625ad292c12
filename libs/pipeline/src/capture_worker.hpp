// The capture worker: the thread of one capture run. It owns the stream, the
// encoder and the geometry tracker of the run, and reaches the callers only
// through the shared cells.
//
// It sets up the stream and the encoder and answers the start, then, while
// the run is on, turns its loop: takes the callers' requests from the
// mailbox and applies them, encodes the newest frame (publishing its
// geometry first) and hands the encoded frames to the video channel. The run
// ends when the pipeline stops it, the stream stops by itself, a window
// capture receives no sample for 3 s (WARN "window capture produced no
// frames; marking stream failed"), the consumer closes the channel, or a
// step fails ("capture worker ended", WARN). It then tears everything down,
// drops the requests left in the mailbox and closes the channel.
//
// Window capture: until the first frame is encoded, a frame that shows the
// window scaled down rebuilds the stream and the encoder once at the
// window's native size (capture/window_bootstrap.hpp); frames of the old
// size are then skipped until one of the new size arrives. A failed rebuild
// keeps the surface (WARN "window capture bootstrap calibration failed;
// continuing with current surface").
#pragma once

#include <memory>

#include "kivo/pipeline/screen_capture_pipeline.hpp"
#include "pipeline_cells.hpp"

namespace kivo::pipeline {

// Runs one capture run on the calling thread until it ends. An exception
// that escapes ends the run as far as it can ("capture worker panicked",
// ERROR) and sets `run.panicked`; none leaves this function.
void run_capture_worker(std::shared_ptr<PipelineCells> cells, RunState run, PipelinePorts ports);

}  // namespace kivo::pipeline
