#!/usr/bin/env bash
# Whether the encoding stage holds its data-rate limit (bitrate_kbps x 250
# bytes in every 1 s window, twice the target), what quality it keeps at each
# target, and how fast a new target takes hold, beside the ffmpeg command
# line with libx264 under the same VBV settings.
#
#   bench/rate_control_vs_ffmpeg.sh [build folder]     (default build-release)
# Environment: FRAMES (default 150), KBPS (default "500 1000 4000 8000").
#
# Three pictures, 1280x720 at 30 fps: ffmpeg's moving test pattern
# (testsrc2), a still desktop (the first picture of bench_video_encode's
# corpus, repeated), and the two in turn (2 s still, then moving: the VBV
# buffer is full when the motion starts). Rows: the stage as the agent runs
# it (without sharpening, so that PSNR compares like with like), ffmpeg with
# the same rate factor and VBV, and ffmpeg with the stage's settings before
# the limit won over the QP ceiling ("ffmpeg_before").
# Columns: average kbit/s, the largest 1 s window over the limit (all
# windows, then those after the first second, which holds the start-up
# burst of the VBV buffer), and PSNR against the raw pictures.
# Last, the target changes mid-stream (8000 to 1000 kbps and back) and the
# largest window that begins at the change is set against the new limit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
bench=$build/bin/bench_video_encode
if [ ! -x "$bench" ]; then
  echo "build bench_video_encode first (cmake --build $build --target bench_video_encode)" >&2
  exit 1
fi
command -v ffmpeg > /dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }

width=1280
height=720
fps=30
frames=${FRAMES:-180}
rates=${KBPS:-"500 1000 4000 8000"}
crf=$(sed -n 's/.*kQualityCrf = \([0-9.]*\);.*/\1/p' \
  "$root/platform/x264/include/kivo/x264/x264_encoder.hpp")
size="--width $width --height $height --frames $frames --fps $fps"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=${width}x${height}:rate=$fps" \
  -frames:v "$frames" -pix_fmt bgra -f rawvideo "$work/pattern.bgra"
declare -A source=([pattern]="--in $work/pattern.bgra" [still]="--still"
  [still_moving]="--in $work/pattern.bgra --still-for $((2 * fps))")
contents="pattern still still_moving"
for content in $contents; do
  # shellcheck disable=SC2086
  "$bench" corpus ${source[$content]} --out "$work/$content.nv12" $size
done

psnr() {  # stream raw
  local graph='[0:v]scale=in_range=full:out_range=full,format=yuv420p,settb=1/30,setpts=N[a];'
  graph+='[1:v]scale=in_range=full:out_range=full,format=yuv420p,settb=1/30,setpts=N[b];'
  graph+='[a][b]psnr=shortest=1'
  ffmpeg -hide_banner -nostats -f h264 -i "$1" \
    -f rawvideo -pix_fmt nv12 -s "${width}x${height}" -framerate "$fps" -i "$2" \
    -lavfi "$graph" -f null - 2>&1 | sed -n 's/.*PSNR .*average:\([0-9.inf]*\).*/\1/p'
}

# Frame sizes of an H.264 stream, one a line.
frame_sizes() {
  ffprobe -v error -show_entries packet=size -of csv=p=0 "$1"
}

# "average_kbps worst_window_ratio worst_after_first_second_ratio" for the
# frame sizes on standard input against `kbps`; with a third argument N, only
# windows that begin at frame N or later count.
windows() {
  awk -v fps="$fps" -v limit="$(($1 * 250))" -v from="${2:-0}" '
    { size[NR - 1] = $1; total += $1 }
    END {
      worst = 0; later = 0
      for (i = from; i + fps <= NR; i++) {
        sum = 0
        for (j = i; j < i + fps; j++) sum += size[j]
        if (sum > worst) worst = sum
        if (i >= from + fps && sum > later) later = sum
      }
      printf "%.0f %.2f %.2f\n", total * 8 / (NR / fps) / 1000, worst / limit, later / limit
    }'
}

# The stage's VBV: rate and buffer each half of the limit's bytes, so that no
# 1 s window carries more than the limit; x264's whole QP range.
ffmpeg_encode() {  # raw kbps out
  ffmpeg -hide_banner -loglevel error -y \
    -f rawvideo -pix_fmt nv12 -s "${width}x${height}" -framerate "$fps" -i "$1" \
    -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -crf "$crf" \
    -maxrate "${2}k" -bufsize "${2}k" \
    -g "$((fps * 15))" -sc_threshold 0 -bf 0 -f h264 "$3"
}

# The stage's settings before the limit won: the limit's bytes as both rate
# and buffer, under a hard QP ceiling of 20.
ffmpeg_encode_before() {  # raw kbps out
  ffmpeg -hide_banner -loglevel error -y \
    -f rawvideo -pix_fmt nv12 -s "${width}x${height}" -framerate "$fps" -i "$1" \
    -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -crf "$crf" \
    -maxrate "$(($2 * 2))k" -bufsize "$(($2 * 2))k" -qmax 20 \
    -g "$((fps * 15))" -sc_threshold 0 -bf 0 -f h264 "$3"
}

row() {
  printf '%-8s %6s %-14s %8s %10s %10s %8s\n' "$@"
}

echo "1280x720, $frames frames at $fps fps; rate factor $crf; VBV max rate and buffer: 2 x target"
row content kbps encoder avg_kbps max_1s/lim after_1s db
for content in $contents; do
  for kbps in $rates; do
    # shellcheck disable=SC2086
    "$bench" encode ${source[$content]} --out "$work/stage.h264" --sizes "$work/sizes" \
      --kbps "$kbps" --no-sharpen $size > /dev/null
    read -r average worst later < <(cut -d' ' -f1 "$work/sizes" | windows "$kbps")
    row "$content" "$kbps" stage "$average" "$worst" "$later" \
      "$(psnr "$work/stage.h264" "$work/$content.nv12")"
    for variant in ffmpeg ffmpeg_before; do
      "${variant/ffmpeg/ffmpeg_encode}" "$work/$content.nv12" "$kbps" "$work/ffmpeg.h264"
      read -r average worst later < <(frame_sizes "$work/ffmpeg.h264" | windows "$kbps")
      row "$content" "$kbps" "$variant" "$average" "$worst" "$later" \
        "$(psnr "$work/ffmpeg.h264" "$work/$content.nv12")"
    done
  done
done

echo
echo "target changes at frame 60 (2 s): the largest window from the change on, against the new limit"
for change in "8000 1000" "1000 8000"; do
  read -r before after <<< "$change"
  "$bench" encode --in "$work/pattern.bgra" --out "$work/stage.h264" --sizes "$work/sizes" \
    --kbps "$before" --rate-at "60:$after" --no-sharpen $size > /dev/null
  read -r _ worst later < <(cut -d' ' -f1 "$work/sizes" | windows "$after" 60)
  echo "$before -> $after kbps: max_1s/lim $worst, after the first second $later"
done
