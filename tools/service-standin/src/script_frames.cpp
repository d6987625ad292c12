/*
 * Turns one script line whose directive is "send_bulk" or "send_media" into a SendFrame, or into
 * the text of the line's first problem. parse_frame_line reads the directive's string value as the
 * frame kind and passes a FrameLine to bulk_frame or media_frame. Each of these fills one protocol
 * frame struct by running a fixed sequence of FrameLine checks through first_problem, so the
 * reported problem is the earliest one in that sequence. FrameLine keeps only views into the
 * caller's member map, so it lives no longer than the call to parse_frame_line. In every kind
 * built here, the payload comes from exactly one of "hex" or "text".
 */
#include "script_frames.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>

namespace kivo::standin {
namespace {

using Members = std::map<std::string_view, const json::Value*>;
using Problem = std::optional<std::string>;

// Read-only checker over one line's members; each method either writes its output and returns no
// problem, or returns the text of the problem.
class FrameLine {
 public:
  // Both the directive view and the map are referenced, not copied, so the caller's map must
  // outlive the FrameLine.
  FrameLine(std::string_view directive, const Members& members)
      : directive_(directive), members_(members) {}

  // Every key of the line must be one the frame reads.
  Problem only(std::initializer_list<std::string_view> keys) const {
    // Besides the listed keys, the directive itself, "hex" and "text" are always accepted:
    // only({"route_id"}) on a send_bulk line allows send_bulk, route_id, hex and text and nothing
    // else.
    std::set<std::string_view> allowed(keys);
    allowed.insert(directive_);
    allowed.insert("hex");
    allowed.insert("text");
    // The map is ordered by key, so when several keys are foreign the alphabetically first one is
    // reported.
    for (const auto& [key, value] : members_) {
      if (!allowed.contains(key)) {
        return fmt::format("unexpected key \"{}\" beside \"{}\"", key, directive_);
      }
    }
    return std::nullopt;
  }

  // Reads an unsigned JSON number into a field of type Unsigned; with Unsigned = std::uint16_t,
  // 70000 is rejected with "must be a whole number up to 65535".
  template <class Unsigned>
  Problem number(std::string_view key, Unsigned& out) const {
    auto found = members_.find(key);
    if (found == members_.end()) return fmt::format("\"{}\" is missing", key);
    const json::Value& value = *found->second;
    // The range test runs before the cast below, so the static_cast never truncates; negative or
    // fractional values fail the is_unsigned() test.
    if (!value.is_unsigned() || value.as_unsigned() > std::numeric_limits<Unsigned>::max()) {
      return fmt::format("\"{}\" must be a whole number up to {}", key,
                         std::numeric_limits<Unsigned>::max());
    }
    out = static_cast<Unsigned>(value.as_unsigned());
    return std::nullopt;
  }

  // Copies a string member; on a missing or non-string value, out is left untouched.
  Problem text(std::string_view key, std::string& out) const {
    auto found = members_.find(key);
    if (found == members_.end()) return fmt::format("\"{}\" is missing", key);
    if (!found->second->is_string()) return fmt::format("\"{}\" must be a string", key);
    out = found->second->as_string();
    return std::nullopt;
  }

  // Fills out with the frame payload, taken from "hex" or "text", whichever of the two is present.
  Problem bytes(protocol::Bytes& out) const {
    auto hex = members_.find("hex");
    auto text = members_.find("text");
    // Each side is true when its key is absent, so the comparison holds when both keys are missing
    // and also when both are given.
    if ((hex == members_.end()) == (text == members_.end())) {
      return std::string("a frame needs exactly one of \"hex\" and \"text\"");
    }
    // Picks the present one; key then names it for the messages below.
    const auto& [key, value] = hex != members_.end() ? *hex : *text;
    if (!value->is_string()) return fmt::format("\"{}\" must be a string", key);
    const std::string& given = value->as_string();
    // Text is taken byte for byte, with no decoding.
    if (key == "text") {
      out.assign(given.begin(), given.end());
      return std::nullopt;
    }
    // An odd length is refused before the loop, which keeps given[i + 1] in range.
    if (given.size() % 2 != 0) return std::string("\"hex\" needs two digits a byte");
    // Worked example: "0aFF" gives i=0: 0*16+10 = 10, then i=2: 15*16+15 = 255, so out becomes
    // {10, 255}.
    out.clear();
    out.reserve(given.size() / 2);
    for (std::size_t i = 0; i < given.size(); i += 2) {
      const int high = digit(given[i]);
      const int low = digit(given[i + 1]);
      // The reported index is the offset of the pair's first character, even when only the second
      // character is bad.
      if (high < 0 || low < 0) return fmt::format("\"hex\" has a non-digit at {}", i);
      out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return std::nullopt;
  }

 private:
  // Value of one hex digit in either case, or -1 for any other character.
  static int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view directive_;
  const Members& members_;
};

// Runs the checks in order; the first problem is the line's.
template <class... Checks>
Problem first_problem(Checks&&... checks) {
  // The conditional calls checks() only while problem is still empty, so after a failure the later
  // checks never run and their output fields keep their defaults.
  Problem problem;
  ((problem = problem ? problem : checks()), ...);
  return problem;
}

// The frame, or the line's first problem.
template <class Frame>
Expected<SendFrame, std::string> frame_unless(Problem problem, Frame frame) {
  // On a problem the half-built frame is dropped.
  if (problem) return fail(std::move(*problem));
  return SendFrame{std::move(frame)};
}

// Builds the inbound bulk frame named by kind: clipboard, file_data or file_ack.
Expected<SendFrame, std::string> bulk_frame(const FrameLine& line, const std::string& kind) {
  using protocol::BulkFrame;
  if (kind == "clipboard") {
    BulkFrame::Clipboard clipboard;
    // only() runs first, so a foreign key is reported ahead of a missing or malformed one.
    Problem problem = first_problem([&] { return line.only({"route_id"}); },
                                    [&] { return line.number("route_id", clipboard.route_id); },
                                    [&] { return line.bytes(clipboard.packet); });
    return frame_unless(std::move(problem), BulkFrame{std::move(clipboard)});
  }
  if (kind == "file_data") {
    BulkFrame::FileData data;
    Problem problem = first_problem(
        [&] {
          // Here task_id is read as a string, while route_id and chunk_index are numbers.
          return line.only({"route_id", "task_id", "chunk_index"});
        },
        [&] { return line.number("route_id", data.route_id); },
        [&] { return line.text("task_id", data.task_id); },
        [&] { return line.number("chunk_index", data.chunk_index); },
        [&] { return line.bytes(data.data); });
    return frame_unless(std::move(problem), BulkFrame{std::move(data)});
  }
  if (kind == "file_ack") {
    BulkFrame::FileAck ack;
    Problem problem = first_problem([&] { return line.only({"route_id"}); },
                                    [&] { return line.number("route_id", ack.route_id); },
                                    [&] { return line.bytes(ack.payload); });
    return frame_unless(std::move(problem), BulkFrame{std::move(ack)});
  }
  return fail(fmt::format(
      "unknown bulk frame \"{}\" (expected \"clipboard\", \"file_data\" or \"file_ack\")", kind));
}

// Only a playback frame can be written on the media channel from a script.
Expected<SendFrame, std::string> media_frame(const FrameLine& line, const std::string& kind) {
  if (kind != "playback") {
    return fail(fmt::format("unknown media frame \"{}\" (expected \"playback\")", kind));
  }
  protocol::MediaFrame::Playback playback;
  Problem problem = first_problem(
      [&] {
        return line.only({"route_id", "sequence"});
      },
      [&] { return line.number("route_id", playback.route_id); },
      [&] { return line.number("sequence", playback.sequence); },
      [&] { return line.bytes(playback.data); });
  return frame_unless(std::move(problem), protocol::MediaFrame{std::move(playback)});
}

}  // namespace

// Dispatches on the directive after checking that its value names a frame kind.
Expected<SendFrame, std::string> parse_frame_line(std::string_view directive,
                                                  const Members& members) {
  // members.at() throws when the directive key is absent, so callers pass a map that contains it.
  const json::Value& kind = *members.at(directive);
  if (!kind.is_string()) return fail(fmt::format("\"{}\" must be a string", directive));
  FrameLine line(directive, members);
  // Any directive other than "send_bulk" is handled as a media frame.
  return directive == "send_bulk" ? bulk_frame(line, kind.as_string())
                                  : media_frame(line, kind.as_string());
}

}  // namespace kivo::standin
