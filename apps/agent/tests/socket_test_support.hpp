// Shared helpers for the socket tests: what a peer reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "kivo/core/unique_fd.hpp"
#include "kivo/protocol/frames.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/testing/socket_pair.hpp"

namespace kivo::agent::testing {

using kivo::testing::eventually;
using kivo::testing::SocketPair;

// Bytes waiting to be read on `fd`.
inline int readable_bytes(int fd) {
  int count = 0;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &count), 0);
  return count;
}

inline void write_all(int fd, const protocol::Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

inline protocol::Bytes filled(std::size_t size, std::uint8_t seed) {
  protocol::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

}  // namespace kivo::agent::testing
