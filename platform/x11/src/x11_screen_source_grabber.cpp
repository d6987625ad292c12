/*
 * Grabs screen areas into shared-memory segments that the X server writes by MIT-SHM, and hands
 * each area out as a PixelBuffer that holds a lease on its segment. A segment stays in use until
 * the last PixelBuffer of it goes, and only free segments are reused for the next grab. The pool
 * grows up to its capacity, then replaces a free segment that is too small; with every segment
 * busy, a grab returns no buffer rather than an error. refresh_rows() re-grabs row bands straight
 * into the segment behind a buffer that only the caller holds.
 */
#include "kivo/x11/x11_screen_source_grabber.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "x11_screen_source_xcb.hpp"

namespace kivo::x11 {
namespace {

// One shared-memory buffer attached to the server. The mapping outlives the
// grabber while a PixelBuffer of it lives.
struct Segment {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  xcb_shm_seg_t id = 0;
  // The grabber reads this flag while ~Lease clears it wherever the last PixelBuffer of the
  // segment is dropped.
  std::atomic<bool> in_use{false};

  // Only the local mapping is undone here; the server side is detached by the grabber.
  ~Segment() {
    if (data != nullptr) ::munmap(data, size);
  }
};

// Marks its segment free again when the last PixelBuffer of it goes.
struct Lease {
  std::shared_ptr<Segment> segment;
  ~Lease() { segment->in_use.store(false); }
};

// The memfd sized by ftruncate is mapped shared and its descriptor is passed to the server, so
// both sides see the same pages.
Result<std::shared_ptr<Segment>> attach_segment(xcb_connection_t* connection, std::size_t size) {
  const int fd = ::memfd_create("kivo-x11-capture", MFD_CLOEXEC);
  if (fd < 0) return fail(KivoError::io_errno(errno));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(KivoError::io_errno(error));
  }
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    const int error = errno;
    ::close(fd);
    return fail(KivoError::io_errno(error));
  }
  auto segment = std::make_shared<Segment>();
  segment->data = static_cast<std::uint8_t*>(mapping);
  segment->size = size;
  segment->id = xcb_generate_id(connection);
  // xcb closes the descriptor once it has been sent.
  XcbReply<xcb_generic_error_t> error(
      xcb_request_check(connection, xcb_shm_attach_fd_checked(connection, segment->id, fd, 0)));
  // The checked request costs a round trip; on failure the new Segment goes out of scope and
  // unmaps itself.
  if (error) {
    return fail(KivoError::unsupported(
        fmt::format("MIT-SHM attach failed with X error {}", error->error_code)));
  }
  return segment;
}

}  // namespace

struct X11ScreenGrabber::Pool {
  std::size_t capacity = 0;
  std::vector<std::shared_ptr<Segment>> segments;
};

X11ScreenGrabber::X11ScreenGrabber(xcb_connection_t* connection, int screen_number,
                                   std::size_t pool_size)
    : connection_(connection),
      screen_(screen_of(connection, screen_number)),
      pool_(std::make_unique<Pool>()) {
  // A pool size of 0 still allows one segment.
  pool_->capacity = pool_size == 0 ? 1 : pool_size;
}

Result<std::unique_ptr<X11ScreenGrabber>> X11ScreenGrabber::connect(const std::string& display_name,
                                                                    std::size_t pool_size) {
  int screen_number = 0;
  auto connection = connect_display(display_name, &screen_number);
  if (!connection) return fail(std::move(connection).error());
  xcb_connection_t* c = connection->get();
  xcb_screen_t* screen = screen_of(c, screen_number);
  if (screen == nullptr) return fail(KivoError::unsupported("X screen not found"));

  bool bpp32 = false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0;
       xcb_format_next(&it)) {
    // The last pixmap format matching the root depth decides.
    if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  }
  // Only depth 24 or 32 at 32 bits per pixel passes, so every pixel takes 4 bytes and a row is
  // width × 4.
  if (!bpp32 || (screen->root_depth != 24 && screen->root_depth != 32)) {
    return fail(KivoError::unsupported(
        fmt::format("X screen of depth {} without 32 bits per pixel", screen->root_depth)));
  }

  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  XcbReply<xcb_shm_query_version_reply_t> version;
  if (shm != nullptr && shm->present != 0) {
    version.reset(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  }
  // Passing descriptors to the server needs MIT-SHM 1.2; any major version above 1 is accepted.
  if (!version || (version->major_version == 1 && version->minor_version < 2)) {
    return fail(KivoError::unsupported("MIT-SHM 1.2"));
  }
  // The grabber takes the raw connection and disconnects it in its destructor.
  return std::unique_ptr<X11ScreenGrabber>(
      new X11ScreenGrabber(connection->release(), screen_number, pool_size));
}

// Detach requests go out only on a live connection; segments still held by PixelBuffers stay
// mapped until those buffers go.
X11ScreenGrabber::~X11ScreenGrabber() {
  if (xcb_connection_has_error(connection_) == 0) {
    for (const std::shared_ptr<Segment>& segment : pool_->segments) {
      xcb_shm_detach(connection_, segment->id);
    }
    xcb_flush(connection_);
  }
  pool_.reset();
  xcb_disconnect(connection_);
}

std::optional<capture::StreamError> X11ScreenGrabber::connection_error() const {
  return x11::connection_error(connection_);
}

Result<bool> X11ScreenGrabber::refresh_rows(const capture::PixelBuffer& image,
                                            xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                            std::span<const RowSpan> rows) {
  // Returns false, not an error, when anyone else holds the buffer, when rows are padded, or when
  // no in-use segment of ours backs it.
  if (image.use_count() != 1 || image.stride() != std::size_t{image.width()} * 4) return false;
  const auto owns = [&](const std::shared_ptr<Segment>& segment) {
    return segment->data == image.data() && segment->in_use.load();
  };
  const auto found = std::find_if(pool_->segments.begin(), pool_->segments.end(), owns);
  if (found == pool_->segments.end()) return false;
  const xcb_shm_seg_t segment = (*found)->id;
  const auto width = static_cast<std::uint16_t>(image.width());
  // Every band is asked for before the first answer is awaited: one round
  // trip for all of them.
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  cookies.reserve(rows.size());
  for (const RowSpan& span : rows) {
    // The sum is widened to 64 bits so that a large first row plus count cannot wrap past the
    // check.
    if (span.count == 0 || span.first + std::uint64_t{span.count} > image.height()) {
      return fail(KivoError::invalid_message("rows outside the grabbed area"));
    }
    // Example: width 100 gives a stride of 400, so a band starting at row 10 lands at byte 4000 of
    // the segment.
    cookies.push_back(xcb_shm_get_image(
        connection_, drawable, x,
        static_cast<std::int16_t>(y + static_cast<std::int32_t>(span.first)), width,
        static_cast<std::uint16_t>(span.count), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment,
        static_cast<std::uint32_t>(span.first * image.stride())));
  }
  std::optional<std::uint8_t> failed;
  for (xcb_shm_get_image_cookie_t cookie : cookies) {
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> reply(
        xcb_shm_get_image_reply(connection_, cookie, &raw_error));
    XcbReply<xcb_generic_error_t> error(raw_error);
    // Every reply is collected, even after a failure, so no reply is left pending; the first error
    // code is kept.
    if (!reply && !failed) failed = error ? error->error_code : 0;
  }
  if (failed) {
    if (const std::optional<capture::StreamError> lost = connection_error()) {
      return fail(KivoError::io(IoKind::kBrokenPipe, lost->description));
    }
    return fail(KivoError::invalid_message(
        fmt::format("MIT-SHM GetImage of rows failed with X error {}", *failed)));
  }
  return true;
}

Result<std::optional<capture::PixelBuffer>> X11ScreenGrabber::grab_from(xcb_drawable_t drawable,
                                                                        std::int16_t x,
                                                                        std::int16_t y,
                                                                        std::uint16_t width,
                                                                        std::uint16_t height) {
  // Example: 1920×1080 gives a stride of 7680 and a size of 8294400 bytes; a zero width or height
  // gives 0.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t size = stride * height;
  if (size == 0) return fail(KivoError::invalid_message("empty capture area"));

  // A free buffer large enough; else room for a new one; else replace a
  // free buffer that is too small (the area grew).
  std::shared_ptr<Segment> chosen;
  std::size_t replace = pool_->segments.size();
  for (std::size_t i = 0; i < pool_->segments.size(); ++i) {
    const std::shared_ptr<Segment>& segment = pool_->segments[i];
    if (segment->in_use.load()) continue;
    if (segment->size >= size) {
      chosen = segment;
      break;
    }
    // replace ends as the last free segment that is too small, or as segments.size() when there is
    // none.
    replace = i;
  }
  if (!chosen) {
    // A full pool with no free segment gives an empty result, not an error.
    if (pool_->segments.size() >= pool_->capacity && replace == pool_->segments.size()) {
      return std::optional<capture::PixelBuffer>();
    }
    auto fresh = attach_segment(connection_, size);
    if (!fresh) return fail(std::move(fresh).error());
    chosen = *fresh;
    if (pool_->segments.size() < pool_->capacity) {
      pool_->segments.push_back(chosen);
    } else {
      // The outgrown segment is free, so once the pool drops it nothing else holds it, and it
      // unmaps.
      xcb_shm_detach(connection_, pool_->segments[replace]->id);
      pool_->segments[replace] = chosen;
    }
  }

  // The segment is marked before the grab; if the grab fails, the lease is destroyed and clears
  // the mark again.
  chosen->in_use.store(true);
  auto lease = std::make_shared<Lease>();
  lease->segment = chosen;
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_shm_get_image_reply_t> reply(
      xcb_shm_get_image_reply(connection_,
                              xcb_shm_get_image(connection_, drawable, x, y, width, height, ~0u,
                                                XCB_IMAGE_FORMAT_Z_PIXMAP, chosen->id, 0),
                              &raw_error));
  XcbReply<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    if (const std::optional<capture::StreamError> lost = connection_error()) {
      return fail(KivoError::io(IoKind::kBrokenPipe, lost->description));
    }
    return fail(KivoError::invalid_message(
        fmt::format("MIT-SHM GetImage failed with X error {}", error ? error->error_code : 0)));
  }
  return std::optional<capture::PixelBuffer>(
      capture::PixelBuffer(std::move(lease), chosen->data, width, height, stride));
}

}  // namespace kivo::x11
