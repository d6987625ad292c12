// Display thumbnails from the built agent on a private X server: every
// outcome arrives on the bulk socket as a DisplayThumbnail frame.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <string>

#include "agent_session.hpp"
#include "kivo/testing/x11_paint.hpp"
#include "kivo/testing/xvfb_server.hpp"
#include "kivo/x11/x11_screen_source.hpp"

namespace kivo::agent::e2e {
namespace {

using Thumbnail = protocol::BulkFrame::DisplayThumbnail;

using kivo::testing::paint_root;

struct ScreenCase {
  const char* screen;  // Xvfb's WIDTHxHEIGHTxDEPTH
  int thumbnail_width;
  int thumbnail_height;
};

class ThumbnailE2eTest : public ::testing::TestWithParam<ScreenCase> {
 protected:
  void SetUp() override {
    if (!kivo::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb_.start()) << xvfb_.last_error();
    paint_root(xvfb_.display_name(), 0x3366cc);
    ASSERT_EQ(session_.start({.display = xvfb_.display_name(),
                              .environment = {},
                              .on_media_frame = {},
                              .on_document = {}}),
              "");
  }

  void TearDown() override {
    if (session_.running()) {
      EXPECT_EQ(session_.quit(), 0) << session_.agent().standard_error();
      EXPECT_TRUE(session_.service().violations().empty());
    }
  }

  static kivo::testing::XvfbServer::Options screen() {
    kivo::testing::XvfbServer::Options options;
    options.screen = GetParam().screen;
    return options;
  }

  // Asks for a thumbnail; the frame that answers it.
  std::optional<Thumbnail> thumbnail(std::uint64_t request_id, std::uint32_t display_id) {
    if (!session_.service().send_numbered(
            protocol::CaptureDisplayThumbnail{request_id, display_id, 4})) {
      return std::nullopt;
    }
    auto frame = session_.service().next_bulk_frame(kAgentPatience);
    if (!frame) return std::nullopt;
    const auto* answer = std::get_if<Thumbnail>(&frame->value);
    return answer ? std::optional(*answer) : std::nullopt;
  }

  static std::string code_of(const Thumbnail& frame) {
    const auto* failure = std::get_if<protocol::BulkFrame::ThumbnailFailure>(&frame.result);
    return failure ? failure->code : "image";
  }

  kivo::testing::XvfbServer xvfb_{screen()};
  AgentSession session_;
};

TEST_P(ThumbnailE2eTest, AHostGetsAScaledJpegOfTheDisplay) {
  const std::optional<std::uint32_t> display =
      x11::X11ScreenSource(xvfb_.display_name()).main_display_id();
  ASSERT_TRUE(display);

  // No host route yet: refused on the thumbnail path, not as a reply.
  auto refused = thumbnail(1, *display);
  ASSERT_TRUE(refused) << session_.agent().standard_error();
  EXPECT_EQ(refused->request_id, 1u);
  EXPECT_EQ(code_of(*refused), "agent.host_route");

  auto applied = session_.command(protocol::ReplaceRoutes{1, {host_route(9)}});
  ASSERT_TRUE(applied) << session_.agent().standard_error();

  auto shown = thumbnail(2, *display);
  ASSERT_TRUE(shown) << session_.agent().standard_error();
  EXPECT_EQ(shown->request_id, 2u);
  EXPECT_EQ(shown->display_id, *display);
  EXPECT_EQ(shown->index, 4u);
  const auto* image = std::get_if<protocol::BulkFrame::ThumbnailImage>(&shown->result);
  ASSERT_NE(image, nullptr) << code_of(*shown);

  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, image->jpeg.data(), image->jpeg.size(), &width, &height,
                                &subsampling, &colorspace),
            0);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) *
                                   static_cast<std::size_t>(height) * 3);
  ASSERT_EQ(tjDecompress2(decoder, image->jpeg.data(), image->jpeg.size(), pixels.data(), width, 0,
                          height, TJPF_RGB, 0),
            0);
  tjDestroy(decoder);
  EXPECT_EQ(width, GetParam().thumbnail_width);  // fitted into 1280x720
  EXPECT_EQ(height, GetParam().thumbnail_height);
  const std::size_t middle =
      (static_cast<std::size_t>(height / 2) * static_cast<std::size_t>(width) +
       static_cast<std::size_t>(width / 2)) *
      3;
  EXPECT_NEAR(pixels[middle], 0x33, 3);
  EXPECT_NEAR(pixels[middle + 1], 0x66, 3);
  EXPECT_NEAR(pixels[middle + 2], 0xcc, 3);

  auto missing = thumbnail(3, 0x7fff0001);
  ASSERT_TRUE(missing);
  EXPECT_EQ(code_of(*missing), "thumbnail.capture_failed");
}

// Requests for one display sent back to back: one still queued when a newer
// one for the same display comes is answered "thumbnail.superseded", one that
// comes while that display is being captured "thumbnail.display_busy"; every
// request gets exactly one answer, and at least one is a picture.
TEST_P(ThumbnailE2eTest, RequestsBackToBackAreEachAnsweredOnce) {
  const std::optional<std::uint32_t> display =
      x11::X11ScreenSource(xvfb_.display_name()).main_display_id();
  ASSERT_TRUE(display);
  ASSERT_TRUE(session_.command(protocol::ReplaceRoutes{1, {host_route(9)}}));
  constexpr std::uint64_t kRequests = 6;
  for (std::uint64_t id = 1; id <= kRequests; ++id) {
    ASSERT_TRUE(
        session_.service().send_numbered(protocol::CaptureDisplayThumbnail{id, *display, 0}));
  }
  std::map<std::uint64_t, std::string> answers;
  while (answers.size() < kRequests) {
    auto frame = session_.service().next_bulk_frame(kAgentPatience);
    ASSERT_TRUE(frame) << "answers so far: " << answers.size();
    const auto* answer = std::get_if<Thumbnail>(&frame->value);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answers.emplace(answer->request_id, code_of(*answer)).second)
        << "two answers for " << answer->request_id;
  }
  std::size_t pictures = 0;
  for (const auto& [id, code] : answers) {
    if (code == "image") ++pictures;
    EXPECT_TRUE(code == "image" || code == "thumbnail.superseded" ||
                code == "thumbnail.display_busy")
        << id << ": " << code;
  }
  EXPECT_GE(pictures, 1u);
}

INSTANTIATE_TEST_SUITE_P(Screens, ThumbnailE2eTest,
                         ::testing::Values(ScreenCase{"1920x1080x24", 1280, 720},
                                           ScreenCase{"2560x1600x24", 1152, 720}),
                         [](const auto& test) {
                           return std::to_string(test.param.thumbnail_width) + "x" +
                                  std::to_string(test.param.thumbnail_height);
                         });

}  // namespace
}  // namespace kivo::agent::e2e
