# Shared by the scripts that run the live agent beside ffmpeg's x11grab on a
# private X server: sourced, not run. The caller sets `root` (the source
# tree), `build` (a build folder with kivo-agent and kivo-service-standin),
# `work` (a scratch folder), `fps` and `kbps`, and an array `pids` that its
# exit trap kills newest first (see stop_pids).

agent=$build/bin/kivo-agent
standin=$build/bin/kivo-service-standin

# Fails unless the programs and the built agent are there.
check_tools() {
  local tool
  for tool in Xvfb ffmpeg ffprobe /usr/bin/time "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
  done
  [ -x "$agent" ] && [ -x "$standin" ] ||
    { echo "build kivo-agent and kivo-service-standin in $build first" >&2; exit 1; }
}

# The agent's encoder settings, read from its header.
header=$root/platform/x264/include/kivo/x264/x264_encoder.hpp
preset=$(sed -n 's/.*kPreset = "\([a-z]*\)";.*/\1/p' "$header")
crf=$(sed -n 's/.*kQualityCrf = \([0-9.]*\);.*/\1/p' "$header")

# Kills what `pids` holds, newest first, outright: a client whose server
# went away first can hang rather than exit.
stop_pids() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -KILL "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

# Starts a 1920x1080 Xvfb; sets `display`. $1 names its log.
start_xvfb() {
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    +extension MIT-SHM +extension DAMAGE +extension RANDR +extension XTEST \
    3>"$work/display" >"$work/$1.xvfb.log" 2>&1 &
  pids+=($!)
  local _
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/$1.xvfb.log" >&2; exit 1; }
  display=:$(tr -dc 0-9 <"$work/display")
}

# Plays ffplay's 1920x1080 test pattern at $fps full screen on $display.
# SDL draws in software straight into the window: through GL it would go
# to Mesa's llvmpipe, which takes more than a core of a small machine and
# leaves the programs under test fighting the pattern for the processor.
start_test_pattern() {
  SDL_AUDIODRIVER=dummy SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 \
    DISPLAY=$display ffplay -loglevel quiet -noborder -left 0 -top 0 \
    -f lavfi -i "testsrc2=size=1920x1080:rate=$fps" >/dev/null 2>&1 &
  pids+=($!)
}

frames_in() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of default=nw=1:nk=1 "$1"
}

# The agent, driven by the stand-in, captures the whole screen for $2
# seconds; $1 names the run. Leaves $work/$1.h264 and $work/$1.time
# ("user system max_rss_kib").
run_agent() {
  local name=$1 seconds=$2
  cat >"$work/$name.jsonl" <<SCRIPT
{"type":"start_capture","config":{"width":1920,"height":1080,"fps":$fps,"bitrate_kbps":$kbps}}
{"await":"status","timeout_ms":15000}
{"wait_ms":$((seconds * 1000))}
{"type":"stop_capture"}
{"await":"replies","timeout_ms":5000}
{"type":"quit"}
SCRIPT
  rm -rf "$work/system" "$work/home"
  mkdir -p "$work/system" "$work/home"
  "$standin" --root "$work/system" --until-quit --seconds $((seconds + 30)) \
    --video-out "$work/$name.h264" "$work/$name.jsonl" >"$work/$name.standin.jsonl" &
  local standin_pid=$! _
  for _ in $(seq 1 500); do
    [ -S "$work/system/run/kivo/com.kivo.service.agent" ] && break
    sleep 0.01
  done
  DISPLAY=$display KIVO_SYSTEM_ROOT=$work/system HOME=$work/home KIVO_LOG=kivo=info NO_COLOR=1 \
    /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$agent" 2>"$work/$name.stderr" ||
    { echo "the agent failed:" >&2; cat "$work/$name.stderr" >&2; exit 1; }
  wait "$standin_pid" || { echo "the stand-in reports a fault" >&2; exit 1; }
}

# ffmpeg's x11grab with the agent's encoder settings for $2 seconds; $1
# names the run, $3 is the filter graph before the encoder. The agent holds
# its QP ceiling of 20 by steering the rate factor, so that its VBV (rate
# and buffer each half the data-rate limit) may go past it; ffmpeg's -qmax
# is the nearest setting, the same where the picture fits the limit.
run_ffmpeg() {
  /usr/bin/time -f "%U %S %M" -o "$work/$1.time" \
    ffmpeg -hide_banner -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate "$fps" \
    -video_size 1920x1080 -i "$display" -t "$2" -vf "$3" \
    -c:v libx264 -preset "$preset" -tune zerolatency -profile:v high -crf "$crf" \
    -maxrate "${kbps}k" -bufsize "${kbps}k" -qmax 20 -x264-params aq-mode=0 \
    -g "$((fps * 15))" -sc_threshold 0 -bf 0 \
    -color_range pc -colorspace bt709 -color_primaries bt709 -color_trc iec61966-2-1 \
    -f h264 -y "$work/$1.h264"
}

# The agent's 3x3 text sharpening as ffmpeg filters on planar RGB.
sharpen_filter() {
  local kernel="0 -1 0 -1 7 -1 0 -1 0"
  echo "format=gbrp,convolution=0m='$kernel':1m='$kernel':2m='$kernel':\
0rdiv=1/3:1rdiv=1/3:2rdiv=1/3,format=yuv420p"
}
