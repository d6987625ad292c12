// The frame lines of a script: {"send_bulk":...} and {"send_media":...}.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kivo/core/json_value.hpp"
#include "kivo/core/result.hpp"
#include "kivo/standin/script.hpp"

namespace kivo::standin {

// The line's members by key (already checked for duplicates); `directive`
// is "send_bulk" or "send_media". The error is the line's reason.
Expected<SendFrame, std::string> parse_frame_line(
    std::string_view directive, const std::map<std::string_view, const json::Value*>& members);

}  // namespace kivo::standin
