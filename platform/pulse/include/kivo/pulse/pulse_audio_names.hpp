// The names the PulseAudio backends share: the sink that plays the peer's
// audio is ours alone, and the capture refuses to record it.
#pragma once

namespace kivo::pulse {

// The null sink PulseAudioSink plays into (its monitor is
// "kivo_peer_audio.monitor").
inline constexpr const char* kPeerAudioSinkName = "kivo_peer_audio";
inline constexpr const char* kPeerAudioSinkDescription = "Kivo peer audio";

}  // namespace kivo::pulse
