// Task and receive-intent ids: a prefix, "_" and 32 lower-case hexadecimal
// digits from the operating system's random source ("recv_…", "send_…",
// "intent_…").
#pragma once

#include <string>
#include <string_view>

namespace kivo::files {

// Blocks only until the kernel's random source is initialised, once per boot.
std::string random_task_id(std::string_view prefix);

// Exactly "intent_" followed by 32 hexadecimal digits of either case.
bool looks_like_receive_intent(std::string_view text);

// `count` random bytes as lower-case hexadecimal digits.
std::string random_hex(std::size_t count);

}  // namespace kivo::files
