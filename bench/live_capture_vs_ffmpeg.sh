#!/usr/bin/env bash
# The live agent against ffmpeg's x11grab on the same screen: a private
# 1920x1080 X server with a 30 fps test pattern playing full screen, streamed
# for SECONDS by kivo-agent (through the stand-in service) and then by
# `ffmpeg -f x11grab` with libx264 and the agent's settings (preset, rate
# factor, VBV, QP ceiling, key-frame interval, no B-frames, full-range BT.709
# colour); and once more by ffmpeg with the agent's 3x3 text sharpening
# applied before conversion (ffmpeg's convolution filter on planar RGB), the
# like-for-like run, since sharpened pictures also cost the encoder more.
# Prints, for each, frames delivered, CPU seconds per frame (user + system,
# the whole process, start-up included) and peak resident memory, then the
# ratios.
#
#   bench/live_capture_vs_ffmpeg.sh [build folder]      (default build-release)
# Environment: SECONDS_PER_RUN (default 10), KBPS (default 8000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${SECONDS_PER_RUN:-10}
kbps=${KBPS:-8000}
fps=30
work=$(mktemp -d)
pids=()
# shellcheck source=bench/lib/live_capture.sh
. "$root/bench/lib/live_capture.sh"
check_tools ffplay
cleanup() {
  stop_pids
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

start_xvfb screen
start_test_pattern
sleep 2

# name frames "user system max_rss_kib"
report() {
  read -r user system rss <<<"$3"
  awk -v name="$1" -v frames="$2" -v user="$user" -v sys_s="$system" -v rss="$rss" 'BEGIN {
    printf "%-34s %6d frames  %7.3f ms CPU/frame  %7.1f MiB peak RSS\n",
      name, frames, (user + sys_s) * 1000 / frames, rss / 1024 }'
}

run_agent agent "$seconds"
run_ffmpeg ffmpeg "$seconds" "format=yuv420p"
run_ffmpeg ffmpeg-sharpen "$seconds" "$(sharpen_filter)"

echo "1920x1080 at $fps fps, $seconds s, preset $preset, CRF $crf, VBV $((kbps * 2)) kbit/s"
agent_frames=$(frames_in "$work/agent.h264")
report "kivo-agent (capture + encode)" "$agent_frames" "$(cat "$work/agent.time")"
read -r au as ar <"$work/agent.time"
for run in ffmpeg ffmpeg-sharpen; do
  frames=$(frames_in "$work/$run.h264")
  case $run in
    ffmpeg) name="ffmpeg -f x11grab -c:v libx264" ;;
    *) name="  the same, sharpened like the agent" ;;
  esac
  report "$name" "$frames" "$(cat "$work/$run.time")"
  read -r fu fs fr <"$work/$run.time"
  awk -v af="$agent_frames" -v ff="$frames" -v ac="$(awk "BEGIN{print $au+$as}")" \
    -v fc="$(awk "BEGIN{print $fu+$fs}")" -v ar="$ar" -v fr="$fr" -v run="$run" 'BEGIN {
    printf "  agent / %s: CPU per frame %.2f, peak RSS %.2f\n", run, (ac / af) / (fc / ff), ar / fr }'
done
