/*
 * Checks the clipboard library's format helpers: UTF-16 CF_UNICODETEXT with its terminator,
 * CF_HTML headers with byte offsets, a fixed 64-bit content hash, the PNG header gate for images
 * from a peer, and how each ClipboardError kind is displayed and turned into a reply error. Most
 * tests are case tables that compare a single string column holding either the decoded value or
 * the error's display text. A change to an error's wording therefore fails here just as a change
 * to the encoding would.
 */
#include "kivo/clipboard/clipboard_formats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo::clipboard {
namespace {

// These helpers copy byte for byte without transcoding, so the CF_HTML cases see exactly the ASCII
// they spell out.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(CfUnicodeTextTest, EncodesUtf16LittleEndianWithATerminator) {
  // The emoji above U+FFFF becomes the surrogate pair D83D DE00, each unit written low byte first,
  // and the output ends in one zero unit.
  EXPECT_EQ(encode_cf_unicodetext("A\U0001F600"),
            (Bytes{0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}));
  // Even empty input gets the two-byte terminator, so encoded text is never shorter than two
  // bytes.
  EXPECT_EQ(encode_cf_unicodetext(""), (Bytes{0x00, 0x00}));
  // Line ends stay as they are.
  EXPECT_EQ(encode_cf_unicodetext("\n"), (Bytes{0x0A, 0x00, 0x00, 0x00}));
  // Bad sequences, also one cut at the end, become U+FFFD.
  EXPECT_EQ(encode_cf_unicodetext("a\xFF"
                                  "b\xE2\x82"),
            (Bytes{0x61, 0x00, 0xFD, 0xFF, 0x62, 0x00, 0xFD, 0xFF, 0x00, 0x00}));
}

TEST(CfUnicodeTextTest, DecodesStrictlyUpToTheFirstZeroUnit) {
  struct Case {
    Bytes bytes;
    std::string result;  // or the error's display text
  };
  const std::string lone = "invalid clipboard data: invalid utf-16: lone surrogate found";
  // Units after the first zero unit are dropped, as 0x42 in the first case shows. An odd byte
  // count is refused before any unit is read. A high surrogate followed by anything but a low one,
  // the terminator included, counts as lone, and so does a low surrogate standing first.
  const Case cases[] = {
      {{0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, "A"},
      {{0x41, 0x00, 0xE9, 0x00}, "A\u00E9"},  // no terminator: all of it
      {{0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}, "\U0001F600"},
      {{}, ""},
      {{0x41, 0x00, 0x42}, "invalid clipboard data: CF_UNICODETEXT length must be even"},
      {{0x00, 0xD8}, lone},
      {{0x00, 0xDC, 0x41, 0x00}, lone},
      {{0x3D, 0xD8, 0x41, 0x00}, lone},
      {{0x3D, 0xD8, 0x00, 0x00}, lone},
  };
  for (const Case& c : cases) {
    auto text = decode_cf_unicodetext(c.bytes);
    // Success and failure share one expected column, so each case states either the text or the
    // exact error.
    EXPECT_EQ(text ? *text : text.error().display(), c.result);
  }
}

TEST(CfHtmlTest, WrapsAFragmentWithFixedWidthOffsets) {
  const Bytes html = bytes_of("<b>hi</b");  // 8 bytes
  // The five header lines take 105 bytes, so StartHTML is 105. "<html><body>" and the start marker
  // add 32, giving StartFragment 137. The 8 fragment bytes end at 145. The end marker and closing
  // tags add another 32, so EndHTML is 177, the whole length.
  const Bytes document = wrap_cf_html(html);
  // Ten-digit zero padding keeps the header at 105 bytes whatever the offsets turn out to be.
  EXPECT_EQ(text_of(document),
            "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000177\r\n"
            "StartFragment:0000000137\r\nEndFragment:0000000145\r\n"
            "<html><body><!--StartFragment--><b>hi</b<!--EndFragment--></body></html>");
  // Unwrapping what wrap_cf_html produced yields the original fragment bytes, not the added
  // markers.
  EXPECT_EQ(*unwrap_cf_html(document), html);
}

TEST(CfHtmlTest, UnwrapsOrRefusesADocument) {
  // The StartHTML line ends in a bare LF and an unknown Something line sits in between, so the
  // parser must accept both.
  const auto document = [](std::string_view start_html, std::string_view end_html,
                           std::string_view start_fragment, std::string_view end_fragment) {
    return "Version:0.9\r\nStartHTML:" + std::string(start_html) +
           "\nEndHTML:" + std::string(end_html) +
           "\r\nSomething:else\r\nStartFragment:" + std::string(start_fragment) +
           "\r\nEndFragment:" + std::string(end_fragment) + "\r\n";
  };
  struct Case {
    std::string data;
    std::string result;  // the HTML, or the error's display text
  };
  // A 92-byte header, then the body at 92.
  const std::string header = document("092", "102", "095", "099");
  // 92 = 13 (Version line) + 13 (StartHTML line) + 12 (EndHTML line) + 32 (Something and
  // StartFragment lines) + 20 (EndFragment line). A body "<a>frag</a" then spans 92..102, with
  // "frag" at 95..99.
  ASSERT_EQ(header.size(), 92u);
  // Data not starting with the exact key "Version:" is returned unchanged. The second "frag" case
  // swaps in a 13-byte version line that has a space and a bare LF, so every offset still holds.
  const Case cases[] = {
      {"<p>plain</p>", "<p>plain</p>"},
      {"Version", "Version"},
      {"Versions:0.9\nStartHTML:1", "Versions:0.9\nStartHTML:1"},
      {header + "<a>frag</a", "frag"},
      {"Version: 0.9\n" + header.substr(13) + "<a>frag</a", "frag"},
      {"Version:1.0\r\n", "invalid clipboard data: unsupported CF_HTML version"},
      {"Version:0.9\r\nStartHTML:10\r\nEndHTML:20\r\n",
       "invalid clipboard data: missing CF_HTML StartFragment offset"},
      {"Version:0.9\r\n", "invalid clipboard data: missing CF_HTML StartHTML offset"},
      {document("x1", "2", "3", "4"), "invalid clipboard data: invalid CF_HTML StartHTML offset"},
      {document("1", "", "3", "4"), "invalid clipboard data: invalid CF_HTML EndHTML offset"},
      {document("1", "2", "3", "99999999999999999999"),
       "invalid clipboard data: invalid CF_HTML EndFragment offset"},
      {header + "<a>", "invalid clipboard data: invalid CF_HTML fragment offsets"},
      {document("092", "102", "091", "099") + "<a>frag</a",
       "invalid clipboard data: invalid CF_HTML fragment offsets"},
      {document("092", "092", "092", "092") + "<a>frag</a",
       "invalid clipboard data: invalid CF_HTML HTML range"},
      {document("093", "102", "095", "099") + "<a>frag</a",
       "invalid clipboard data: invalid CF_HTML HTML range"},
  };
  // Fragment bounds are checked before the HTML range. A 95-byte document fails on its fragment
  // end of 99, and so does StartFragment 91 before StartHTML 92. The empty range 92..92 passes the
  // fragment check but fails as an HTML range, and StartHTML 93, one past the header, fails the
  // same way.
  for (const Case& c : cases) {
    auto html = unwrap_cf_html(bytes_of(c.data));
    EXPECT_EQ(html ? text_of(*html) : html.error().display(), c.result) << c.data;
  }
}

TEST(ContentHashTest, IsFnv1aFromItsOwnBasis) {
  // The empty input exercises the starting value alone and "a" a single mixing step. Both outputs
  // are fixed, so any change to the hash shows up here.
  EXPECT_EQ(content_hash({}), 0x14650FB0739D0383u);
  EXPECT_EQ(content_hash(bytes_of("a")), 0x44BD8AD473CD9906u);
}

// A PNG signature and an IHDR chunk of the given size; the rest is not read.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  // The PNG signature, then the IHDR chunk's big-endian length 13 and its type.
  Bytes bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // Width, then height, each written most significant byte first as PNG stores them.
  for (std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  // Bit depth 8 and colour type 6, then zero compression, filter and interlace, and a zero CRC
  // that the check still accepts for the 1 x 1 case.
  bytes.insert(bytes.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return bytes;
}

TEST(PngCheckTest, APeerPngMustDescribeAReasonablePicture) {
  struct Case {
    Bytes bytes;
    bool signature;
    bool acceptable;
  };
  const Bytes one_pixel = png_header(1, 1);
  Bytes not_ihdr = png_header(10, 10);
  // Index 12 is the first byte of the chunk type, turning IHDR into XHDR while the signature stays
  // intact.
  not_ihdr[12] = 'X';
  // A picture needs a full signature, an IHDR chunk and non-zero dimensions. 7680 x 4320
  // (33,177,600 pixels) passes, while 20000 x 20000 (400,000,000) and a height of 0x80000000 are
  // refused.
  const Case cases[] = {
      {{0x89, 0x50, 0x4E, 0x47}, false, false},
      {Bytes(one_pixel.begin(), one_pixel.begin() + 8), true, false},
      {png_header(1, 1), true, true},
      {png_header(7680, 4320), true, true},
      {png_header(0, 10), true, false},
      {png_header(10, 0x80000000), true, false},
      {png_header(20000, 20000), true, false},
      {not_ihdr, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_png_signature(c.bytes), c.signature);
    EXPECT_EQ(is_acceptable_peer_png(c.bytes), c.acceptable);
  }
}

TEST(ClipboardErrorTest, DisplaysAndRepliesOfEveryKind) {
  struct Case {
    ClipboardError error;
    const char* display;
    const char* reply;
  };
  // Only route_not_authorized and unavailable map to their own reply kinds, and unavailable drops
  // its detail ("no display"). The other three wrap their display text as an invalid message.
  const Case cases[] = {
      {ClipboardError::route_not_authorized(), "clipboard route is not authorized",
       "permission denied: clipboard.authorized_route_lease"},
      {ClipboardError::invalid_data("x"), "invalid clipboard data: x",
       "invalid message: invalid clipboard data: x"},
      {ClipboardError::protocol(protocol::ProtocolError::packet_too_short()),
       "clipboard protocol error: packet too short",
       "invalid message: clipboard protocol error: packet too short"},
      {ClipboardError::system("y"), "system clipboard error: y",
       "invalid message: system clipboard error: y"},
      {ClipboardError::unavailable("no display"), "clipboard unavailable: no display",
       "unsupported on this platform: clipboard"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.to_kivo_error().display(), c.reply);
  }
}

}  // namespace
}  // namespace kivo::clipboard
