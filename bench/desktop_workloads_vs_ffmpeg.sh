#!/usr/bin/env bash
# The live agent against ffmpeg's x11grab on desktop-typical screens. Each
# workload gets a private 1920x1080 X server; it is streamed for SECONDS by
# kivo-agent (through the stand-in service) and then by `ffmpeg -f x11grab`
# with libx264 and the agent's encoder settings (see lib/live_capture.sh),
# while the screen does the same thing throughout:
#   clock      a still desktop with a terminal showing a clock that changes
#              once a second;
#   typing     text typed into a terminal with xdotool, about ten
#              characters a second;
#   scrolling  a terminal scrolling a `seq` flood;
#   paging     a pager scrolled a line at a time by a held-down arrow key,
#              ten lines a second (xdotool key repeats);
#   pattern    ffplay's full-screen 30 fps test pattern.
# Prints, per workload and program, CPU seconds per wall-clock second (user +
# system over the run's length, start-up included), frames delivered and
# peak resident memory, and the agent's CPU as a share of ffmpeg's.
#
#   bench/desktop_workloads_vs_ffmpeg.sh [build folder]  (default build-release)
# Environment: SECONDS_PER_RUN (default 10), KBPS (default 8000),
# WORKLOADS (default "clock typing scrolling paging pattern").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${SECONDS_PER_RUN:-10}
kbps=${KBPS:-8000}
workloads=${WORKLOADS:-clock typing scrolling paging pattern}
fps=30
work=$(mktemp -d)
pids=()
# shellcheck source=bench/lib/live_capture.sh
. "$root/bench/lib/live_capture.sh"
check_tools ffplay xterm xdotool less
cleanup() {
  stop_pids
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Starts a terminal at geometry $1 running $2... that takes the keyboard.
start_focused_terminal() {
  local geometry=$1
  shift
  DISPLAY=$display xterm -geometry "$geometry" -e "$@" &
  pids+=($!)
  sleep 1
  # Without a window manager the keyboard follows the pointer, and the
  # point lies inside both terminals that take keys.
  DISPLAY=$display xdotool mousemove 700 400
}

# Starts workload $1 on $display, in the background.
start_workload() {
  local text="the quick brown fox jumps over the lazy dog 0123456789 "
  case $1 in
    clock)
      DISPLAY=$display xterm -geometry 20x1+900+520 \
        -e sh -c 'while :; do printf "\r%s" "$(date +%T)"; sleep 1; done' &
      pids+=($!)
      ;;
    typing)
      start_focused_terminal 100x30+300+200 cat
      # xdotool spends half the delay after each press and half after each
      # release: 200 ms is ten characters a second (100 would be twenty).
      (while :; do DISPLAY=$display xdotool type --delay 200 "$text"; done) &
      pids+=($!)
      ;;
    scrolling)
      DISPLAY=$display xterm -geometry 200x70+0+0 -e seq 1 1000000000 &
      pids+=($!)
      ;;
    paging)
      seq 1 1000000 >"$work/lines"
      start_focused_terminal 200x70+0+0 less "$work/lines"
      # With `key`, the delay lies between repeats: 100 ms is ten a second.
      (while :; do DISPLAY=$display xdotool key --delay 100 --repeat 100 Down; done) &
      pids+=($!)
      ;;
    pattern)
      start_test_pattern
      ;;
    *) echo "unknown workload $1" >&2; exit 1 ;;
  esac
  sleep 2
}

# name "user system max_rss_kib" frames
row() {
  read -r user system rss <<<"$2"
  awk -v name="$1" -v frames="$3" -v user="$user" -v sys_s="$system" -v rss="$rss" \
    -v seconds="$seconds" 'BEGIN {
    printf "  %-10s %6.3f CPU s/s  %5d frames  %7.1f MiB peak RSS\n",
      name, (user + sys_s) / seconds, frames, rss / 1024 }'
}

cpu_of() {
  awk '{ print $1 + $2 }' "$1"
}

echo "1920x1080 at $fps fps, $seconds s a run, preset $preset, CRF $crf," \
  "VBV $((kbps * 2)) kbit/s, build $(basename "$build")"
for workload in $workloads; do
  start_xvfb "$workload"
  start_workload "$workload"
  run_agent "$workload-agent" "$seconds"
  run_ffmpeg "$workload-ffmpeg" "$seconds" "format=yuv420p"
  stop_pids
  echo "$workload:"
  row kivo-agent "$(cat "$work/$workload-agent.time")" "$(frames_in "$work/$workload-agent.h264")"
  row ffmpeg "$(cat "$work/$workload-ffmpeg.time")" "$(frames_in "$work/$workload-ffmpeg.h264")"
  awk -v a="$(cpu_of "$work/$workload-agent.time")" -v f="$(cpu_of "$work/$workload-ffmpeg.time")" \
    'BEGIN { printf "  agent CPU / ffmpeg CPU: %.2f\n", a / f }'
done
