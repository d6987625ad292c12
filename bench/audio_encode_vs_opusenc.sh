#!/usr/bin/env bash
# Encodes the same generated audio (silence, speech-like, music-like; see
# audio_encode_bench.cpp) with the agent's Opus encoder and with opusenc set
# up the same way: 48 kHz mono, 20 ms frames, 24 kbit/s unconstrained VBR,
# complexity 5, tuned for music, in-band FEC off, DTX on. Prints CPU
# microseconds per 20 ms frame and the bytes each produced (opusenc's
# include its Ogg pages and headers, and its time the process start and the
# file I/O, which a long corpus keeps small).
#
#   bench/audio_encode_vs_opusenc.sh [build folder]     (default build-release)
# Environment: SECONDS_OF_AUDIO (default 120), KINDS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
bench=$build/bin/bench_audio_encode
[ -x "$bench" ] || bench=$build/bench/bench_audio_encode
if [ ! -x "$bench" ]; then
  echo "build bench_audio_encode first (cmake --build $build --target bench_audio_encode)" >&2
  exit 1
fi
command -v opusenc > /dev/null || { echo "opusenc is not installed (opus-tools)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (time)" >&2; exit 1; }

seconds=${SECONDS_OF_AUDIO:-120}
kinds=${KINDS:-"silence speech music"}
frames=$((seconds * 50))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

row() {  # signal encoder us_per_frame bytes
  printf '%-8s %-8s %12s %10s\n' "$@"
}

echo "corpus: $seconds s of each signal, $frames frames of 20 ms"
row signal encoder us_per_frame bytes
for kind in $kinds; do
  "$bench" corpus --kind "$kind" --seconds "$seconds" --out "$work/$kind.raw"

  out=$("$bench" encode --in "$work/$kind.raw")
  row "$kind" agent "$(sed -n 's/.*us_per_frame=\([0-9.]*\).*/\1/p' <<< "$out")" \
    "$(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' <<< "$out")"

  cpu=$(/usr/bin/time -f '%U %S' opusenc --quiet --raw --raw-bits 16 --raw-rate 48000 \
    --raw-chan 1 --bitrate 24 --vbr --comp 5 --framesize 20 --music \
    --set-ctl-int 4012=0 --set-ctl-int 4016=1 "$work/$kind.raw" "$work/$kind.opus" 2>&1 |
    tail -n 1 | awk '{print $1 + $2}')
  row "$kind" opusenc "$(awk "BEGIN{printf \"%.2f\", $cpu * 1000000 / $frames}")" \
    "$(stat -c %s "$work/$kind.opus")"
done
