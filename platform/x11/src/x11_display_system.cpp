/*
 * Serves the display port through RandR, each public call on a RandrSession of its own
 * (connection, screen, current screen resources), so nothing is kept between calls. Outputs must
 * be listed in those resources and drive a CRTC; an output's modes are its mode ids matched
 * against the screen's mode table, with refresh from the mode's timings. set_mode checks the mode
 * against the output's list, works out the screen size every CRTC needs with the changed one at
 * its new size, then sets the mode, resizing the screen before that when it must grow and after it
 * otherwise.
 */
#include "kivo/x11/x11_display_system.hpp"

#include <fmt/format.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "x11_screen_source_xcb.hpp"

namespace kivo::x11 {
namespace {

using displays::ModeCandidate;

Unexpected<KivoError> refuse(std::string text) {
  return fail(KivoError::invalid_message(std::move(text)));
}

// One open connection with the screen and its RandR resources.
struct RandrSession {
  XcbConnection connection;
  xcb_screen_t* screen = nullptr;
  XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources;

  xcb_connection_t* c() const { return connection.get(); }

  // A copy of the screen's mode table, searched by id because outputs and CRTCs name their modes
  // only by id.
  std::vector<xcb_randr_mode_info_t> mode_infos() const {
    const xcb_randr_mode_info_t* infos =
        xcb_randr_get_screen_resources_current_modes(resources.get());
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    return std::vector<xcb_randr_mode_info_t>(infos, infos + count);
  }

  Result<XcbReply<xcb_randr_get_output_info_reply_t>> output(std::uint32_t display_id) const {
    const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    // Only ids listed in the resources are asked about; an output that drives no CRTC (off or
    // disconnected) gets the same not-found error, so only active outputs count as displays.
    if (std::find(ids, ids + count, display_id) == ids + count) {
      return refuse(fmt::format("display {} not found", display_id));
    }
    XcbReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c(), xcb_randr_get_output_info(c(), display_id, resources->config_timestamp), nullptr));
    if (!info || info->crtc == XCB_NONE) {
      return refuse(fmt::format("display {} not found", display_id));
    }
    return info;
  }

  XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_crtc_t id) const {
    return XcbReply<xcb_randr_get_crtc_info_reply_t>(xcb_randr_get_crtc_info_reply(
        c(), xcb_randr_get_crtc_info(c(), id, resources->config_timestamp), nullptr));
  }
};

Result<RandrSession> open_session(const std::string& display_name) {
  int screen_number = 0;
  auto connection = connect_display(display_name, &screen_number);
  if (!connection) return fail(connection.error());
  RandrSession session;
  session.connection = std::move(*connection);
  session.screen = screen_of(session.c(), screen_number);
  if (session.screen == nullptr) return refuse("X screen not found");
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(session.c(), &xcb_randr_id);
  // Asks as a RandR 1.3 client; without the extension no request is sent and the null reply fails
  // the check below.
  XcbReply<xcb_randr_query_version_reply_t> version(
      randr != nullptr && randr->present != 0
          ? xcb_randr_query_version_reply(session.c(), xcb_randr_query_version(session.c(), 1, 3),
                                          nullptr)
          : nullptr);
  // Any major version above 1 passes; 1.0 and 1.1 are refused.
  if (!version || (version->major_version == 1 && version->minor_version < 2)) {
    return refuse("the X server has no RandR 1.2");
  }
  // GetScreenResourcesCurrent answers from the current state without probing the outputs; its
  // failure is reported like a missing RandR.
  session.resources.reset(xcb_randr_get_screen_resources_current_reply(
      session.c(), xcb_randr_get_screen_resources_current(session.c(), session.screen->root),
      nullptr));
  if (!session.resources) return refuse("the X server has no RandR 1.2");
  return session;
}

ModeCandidate candidate_of(const xcb_randr_mode_info_t& info, std::uint32_t position) {
  // Lines per frame for the refresh: double scan draws each line twice, interlace shows half of
  // them per field. For example vtotal 525 becomes 1050 with double scan, and 1125 interlaced
  // becomes 562 by integer division.
  std::uint32_t vertical = info.vtotal;
  if ((info.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) vertical *= 2;
  if ((info.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) vertical /= 2;
  return ModeCandidate{
      .position = position,
      .mode_id = static_cast<std::int32_t>(info.id),
      .width = info.width,
      .height = info.height,
      .refresh_rate = displays::refresh_rate_of(info.dot_clock, info.htotal, vertical),
      .usable_for_desktop = true};
}

Result<std::vector<ModeCandidate>> output_modes(const RandrSession& session,
                                                std::uint32_t display_id) {
  auto output = session.output(display_id);
  if (!output) return fail(output.error());
  const std::vector<xcb_randr_mode_info_t> infos = session.mode_infos();
  const xcb_randr_mode_t* ids = xcb_randr_get_output_info_modes(output->get());
  const int count = xcb_randr_get_output_info_modes_length(output->get());
  std::vector<ModeCandidate> modes;
  // position is the mode's index in the output's own list, kept even when an id is missing from
  // the mode table: ids A, B, C with B unknown give positions 0 and 2.
  for (int i = 0; i < count; ++i) {
    auto info = std::ranges::find_if(
        infos, [&](const xcb_randr_mode_info_t& candidate) { return candidate.id == ids[i]; });
    if (info != infos.end()) modes.push_back(candidate_of(*info, static_cast<std::uint32_t>(i)));
  }
  return modes;
}

// A quarter turn swaps the CRTC's width and height.
bool rotated(std::uint16_t rotation) {
  return (rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
}

// For example 1920 pixels give 1920 × 25.4 / 96 = 508 mm.
std::uint16_t millimetres(std::uint32_t pixels) {
  // 96 pixels per inch, as X servers assume without a monitor's size.
  return static_cast<std::uint16_t>(std::lround(pixels * 25.4 / 96.0));
}

}  // namespace

X11DisplaySystem::X11DisplaySystem(std::string display_name)
    : display_name_(std::move(display_name)) {}

Result<std::vector<protocol::DisplayInfo>> X11DisplaySystem::list_displays() {
  auto session = open_session(display_name_);
  if (!session) return fail(session.error());
  // A display is marked primary only when the optional holds its id; index counts displays in the
  // order they are listed.
  const std::optional<std::uint32_t> primary = primary_display(session->c(), session->screen);
  std::vector<protocol::DisplayInfo> list;
  std::uint32_t index = 0;
  for (const capture::DisplayDescriptor& display :
       x11::list_displays(session->c(), session->screen)) {
    list.push_back(protocol::DisplayInfo{
        .display_id = display.id,
        .index = index++,
        .is_primary = primary == display.id,
        .frame_points = {{display.frame.origin.x, display.frame.origin.y},
                         {display.frame.size.width, display.frame.size.height}},
        .pixel_width = display.width,
        .pixel_height = display.height});
  }
  return list;
}

Result<std::uint32_t> X11DisplaySystem::main_display_id() {
  auto session = open_session(display_name_);
  if (!session) return fail(session.error());
  const std::optional<std::uint32_t> primary = primary_display(session->c(), session->screen);
  if (!primary) return refuse("no active display");
  return *primary;
}

Result<ModeCandidate> X11DisplaySystem::current_mode(std::uint32_t display_id) {
  auto session = open_session(display_name_);
  if (!session) return fail(session.error());
  auto output = session->output(display_id);
  if (!output) return fail(output.error());
  auto crtc = session->crtc((*output)->crtc);
  if (!crtc || crtc->mode == XCB_NONE)
    return refuse(fmt::format("display {} shows no mode", display_id));
  auto modes = output_modes(*session, display_id);
  if (!modes) return fail(modes.error());
  auto current = std::ranges::find_if(*modes, [&](const ModeCandidate& mode) {
    return mode.mode_id == static_cast<std::int32_t>(crtc->mode);
  });
  // Found in the output's list, the mode keeps its position there.
  if (current != modes->end()) return *current;
  // A mode the output does not list (set by hand): still the one shown.
  for (const xcb_randr_mode_info_t& info : session->mode_infos()) {
    // Position 0 here does not index the output's list.
    if (info.id == crtc->mode) return candidate_of(info, 0);
  }
  return refuse(fmt::format("display {} shows no mode", display_id));
}

Result<std::vector<ModeCandidate>> X11DisplaySystem::modes(std::uint32_t display_id) {
  auto session = open_session(display_name_);
  if (!session) return fail(session.error());
  return output_modes(*session, display_id);
}

Result<void> X11DisplaySystem::set_mode(std::uint32_t display_id, std::int32_t mode_id) {
  auto session = open_session(display_name_);
  if (!session) return fail(session.error());
  auto output = session->output(display_id);
  if (!output) return fail(output.error());
  auto modes = output_modes(*session, display_id);
  if (!modes) return fail(modes.error());
  auto mode = std::ranges::find_if(
      *modes, [&](const ModeCandidate& candidate) { return candidate.mode_id == mode_id; });
  if (mode == modes->end()) {
    return refuse(fmt::format("mode {} is not a mode of display {}", mode_id, display_id));
  }
  const xcb_randr_crtc_t target = (*output)->crtc;
  auto crtc = session->crtc(target);
  // Checked before anything is changed, so an unreadable CRTC leaves screen and modes as they
  // were.
  if (!crtc) return refuse(fmt::format("display {} not found", display_id));

  // The screen must hold every CRTC, the changed one at its new size.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const xcb_randr_crtc_t* crtcs =
      xcb_randr_get_screen_resources_current_crtcs(session->resources.get());
  const int crtc_count =
      xcb_randr_get_screen_resources_current_crtcs_length(session->resources.get());
  for (int i = 0; i < crtc_count; ++i) {
    // The target CRTC is measured at the new mode's size and its current position; every other
    // CRTC at its current area, and an unreadable or disabled one as empty at the origin.
    auto info = crtcs[i] == target ? nullptr : session->crtc(crtcs[i]);
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    if (crtcs[i] == target) {
      x = crtc->x;
      y = crtc->y;
      // Rotated by 90 or 270 degrees, a 1920 by 1080 mode takes 1080 pixels across and 1920 down.
      w = rotated(crtc->rotation) ? mode->height : mode->width;
      h = rotated(crtc->rotation) ? mode->width : mode->height;
    } else if (info && info->mode != XCB_NONE) {
      x = info->x;
      y = info->y;
      w = info->width;
      h = info->height;
    }
    // Negative positions count from 0. For example CRTC A at 0,0 showing 1920 by 1080 and target B
    // at 1920,0 set to 1280 by 1024 give a 3200 by 1080 screen.
    width = std::max(width, static_cast<std::uint32_t>(std::max(0, x)) + w);
    height = std::max(height, static_cast<std::uint32_t>(std::max(0, y)) + h);
  }
  // Skipped when the size is already right; the checked request makes the server's refusal arrive
  // here rather than later on the connection.
  const auto resize = [&]() -> Result<void> {
    if (width == session->screen->width_in_pixels && height == session->screen->height_in_pixels) {
      return ok();
    }
    XcbReply<xcb_generic_error_t> error(xcb_request_check(
        session->c(), xcb_randr_set_screen_size_checked(session->c(), session->screen->root,
                                                        static_cast<std::uint16_t>(width),
                                                        static_cast<std::uint16_t>(height),
                                                        millimetres(width), millimetres(height))));
    if (error) return refuse("RandR refused the screen size");
    return ok();
  };
  // Growing in either direction resizes first, so the new mode fits; otherwise the screen shrinks
  // only after the CRTC has left its larger mode.
  const bool grows =
      width > session->screen->width_in_pixels || height > session->screen->height_in_pixels;
  if (grows) KIVO_TRY(resize());

  const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
  const int output_count = xcb_randr_get_crtc_info_outputs_length(crtc.get());
  // Keeps the CRTC's position, rotation and outputs and changes only its mode; the resources'
  // config_timestamp lets the server refuse the change when the configuration moved on since it
  // was read, which shows up as a non-success status.
  XcbReply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
      session->c(),
      xcb_randr_set_crtc_config(session->c(), target, XCB_CURRENT_TIME,
                                session->resources->config_timestamp, crtc->x, crtc->y,
                                static_cast<xcb_randr_mode_t>(mode_id), crtc->rotation,
                                static_cast<std::uint32_t>(output_count), outputs),
      nullptr));
  if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
    // -1 stands for no reply at all.
    return refuse(fmt::format("RandR refused the mode: status {}", set ? set->status : -1));
  }
  if (!grows) KIVO_TRY(resize());
  return ok();
}

}  // namespace kivo::x11
