// The supervisor on a real X server that comes, crashes and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "graphics/graphics_supervisor.hpp"
#include "graphics/x11_window_server_probe_adapter.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::agent {
namespace {

using kivo::testing::XvfbServer;

using kivo::testing::eventually;

// Polls the snapshot until it shows `state`, and returns false if eventually gives up first.
bool reaches(const GraphicsSupervisor& supervisor, GraphicsState state) {
  return eventually([&] { return supervisor.snapshot().state == state; });
}

TEST(X11GraphicsSupervisorTest, FollowsTheXServer) {
  if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server;
  ASSERT_TRUE(server.start()) << server.last_error();
  server.stop();  // the display number stays ours, with no server on it

  GraphicsSupervisor supervisor(make_x11_window_server_probe(server.display_name()));
  supervisor.start();
  // Waits for at least one failed probe so the snapshot reflects the empty display. The failure
  // text must then name that display.
  ASSERT_TRUE(eventually([&] { return supervisor.snapshot().failure_count > 0; }));
  const GraphicsSnapshot before = supervisor.snapshot();
  EXPECT_EQ(before.state, GraphicsState::kNotReady);
  ASSERT_TRUE(before.failure_text);
  EXPECT_NE(before.failure_text->find(server.display_name()), std::string::npos);

  ASSERT_TRUE(server.start()) << server.last_error();
  ASSERT_TRUE(reaches(supervisor, GraphicsState::kReady));
  EXPECT_EQ(supervisor.snapshot().failure_text, std::nullopt);

  // Unlike stop, kill crashes the server, so the supervisor must go from Ready to Lost and count
  // one loss.
  server.kill();
  ASSERT_TRUE(reaches(supervisor, GraphicsState::kLost));
  EXPECT_EQ(supervisor.loss_count(), 1U);

  ASSERT_TRUE(server.start()) << server.last_error();
  ASSERT_TRUE(reaches(supervisor, GraphicsState::kReady));
  // Returning to Ready leaves loss_count at 1, so it counts losses and not recoveries.
  EXPECT_EQ(supervisor.loss_count(), 1U);
  supervisor.stop();
}

}  // namespace
}  // namespace kivo::agent
