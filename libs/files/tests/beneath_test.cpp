/*
 * Runs open_beneath on a folder holding a plain file, a FIFO, a link to a folder and a link to a
 * file, once with openat2 preferred and once through the openat fallback. SetUp picks the way from
 * the test parameter before building anything, and TearDown puts openat2 back so later tests see
 * the default.
 */
#include "../src/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kivo/testing/temp_dir.hpp"

namespace kivo::files::detail {
namespace {

namespace fs = std::filesystem;

// Both ways of opening, openat2 and the openat fallback, must report a link
// as ELOOP whatever is opened through it; plain openat with O_DIRECTORY says
// ENOTDIR for a link on Linux.
class OpenBeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    prefer_openat2(GetParam());
    temp_.write("real/file", "x");
    ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((temp_ / "real").c_str(), (temp_ / "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((temp_ / "real" / "file").c_str(), (temp_ / "filelink").c_str()), 0);
    folder_ = UniqueFd(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }
  void TearDown() override { prefer_openat2(true); }

  int open(const char* name, int flags) {
    int fd = open_beneath(folder_.get(), name, flags);
    if (fd >= 0) ::close(fd);
    // open_beneath answers a descriptor or a negated errno; this closes any descriptor at once and
    // turns the answer into 0 or the plain errno, so the expectations compare errno values.
    return fd < 0 ? -fd : 0;
  }

  kivo::testing::TempDir temp_;
  UniqueFd folder_;
};

TEST_P(OpenBeneathTest, LinksAreRefusedAsLinks) {
  EXPECT_EQ(open("real", O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(open("dirlink", O_RDONLY | O_DIRECTORY), ELOOP);
  EXPECT_EQ(open("filelink", O_RDONLY), ELOOP);
  EXPECT_EQ(open("real", O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(open("fifo", O_RDONLY | O_DIRECTORY), ENOTDIR);
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer.
  EXPECT_EQ(open("fifo", O_RDONLY | O_NONBLOCK), 0);
  EXPECT_EQ(open("none", O_RDONLY), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(BothWays, OpenBeneathTest, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? "openat2" : "openat";
                         });

}  // namespace
}  // namespace kivo::files::detail
