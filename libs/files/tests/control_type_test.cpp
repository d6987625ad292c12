/*
 * Checks the FileControlType table of wire names, how classify_control_document sorts a parsed
 * control document into a kind or a refusal, and that read_file_ack_payload only takes a
 * FILE_CHUNK_ACK.
 */
#include "kivo/files/control_type.hpp"

#include <gtest/gtest.h>

#include "kivo/core/json_parse.hpp"
#include "kivo/files/control_document.hpp"

namespace kivo::files {
namespace {

TEST(FileControlTypeTest, WireNamesAreExactAndOrdered) {
  // Every kind from 0 to kCount - 1 must survive the trip to its wire name and back; the two
  // pinned kinds below catch a reordering of the table.
  for (std::size_t i = 0; i < FileControlType::kCount; ++i) {
    FileControlType kind(static_cast<FileControlType::Kind>(i));
    auto back = FileControlType::from_wire(kind.wire_name());
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->kind(), kind.kind());
  }
  EXPECT_EQ(FileControlType::from_wire("FILE_LIST_RESPONSE_FROM_SERVER")->kind(), 21);
  EXPECT_EQ(FileControlType::from_wire("FILE_TRANSFER_REQUEST")->kind(), 0);
  // Matching is exact: another case, a trailing space, an empty name or a name the table lacks is
  // refused.
  for (const char* other : {"file_chunk_ack", "FILE_OPERATION_RESULT", "", "FILE_CHUNK_ACK "}) {
    EXPECT_FALSE(FileControlType::from_wire(other)) << other;
  }
}

TEST(FileControlTypeTest, ControlDocumentsAreClassifiedOrRefused) {
  struct Case {
    const char* document;
    const char* expected;
  };
  // A missing type, a type that is not a string and a document that is not an object all give the
  // same refusal; FILE_CHUNK_ACK is a known kind but is refused here because it belongs on the
  // 0x12 packet.
  const Case cases[] = {
      {R"({"type":"FILE_LIST_REQUEST","path":"a"})", "FILE_LIST_REQUEST"},
      {R"({"path":"a"})", "invalid file transfer message: FILE control missing type"},
      {R"({"type":5})", "invalid file transfer message: FILE control missing type"},
      {R"([1])", "invalid file transfer message: FILE control missing type"},
      {R"({"type":"FILE_NOPE"})", "invalid file transfer message: unknown FILE control type"},
      {R"({"type":"FILE_CHUNK_ACK"})",
       "invalid file transfer message: FILE_CHUNK_ACK must be sent on 0x12 FileAck, not 0x05 "
       "Control"},
  };
  for (const Case& c : cases) {
    auto kind = classify_control_document(*json::parse(c.document));
    EXPECT_EQ(kind ? std::string(kind->wire_name()) : kind.error().display(), c.expected)
        << c.document;
  }
}

TEST(FileControlTypeTest, FileAckPayloadMustBeAChunkAck) {
  auto read = [](std::string_view text) {
    std::vector<std::uint8_t> payload(text.begin(), text.end());
    auto ack = read_file_ack_payload(payload);
    return ack ? std::string("ok") : ack.error().display();
  };
  EXPECT_EQ(read(R"({"type":"FILE_CHUNK_ACK","sendTaskId":"s","recvTaskId":"r",)"
                 R"("chunkIndex":0,"bytesReceived":3,"sessionId":"x"})"),
            "ok");
  // A document of another type, or with no type, is refused as a whole, while a chunk
  // acknowledgement missing a field fails in the JSON reader, which names the field.
  EXPECT_EQ(read(R"({"type":"FILE_TRANSFER_ACK","clientTaskId":"a"})"),
            "invalid file transfer message: 0x12 payload must be FILE_CHUNK_ACK");
  EXPECT_EQ(read(R"({"sendTaskId":"s"})"),
            "invalid file transfer message: 0x12 payload must be FILE_CHUNK_ACK");
  EXPECT_EQ(read(R"({"type":"FILE_CHUNK_ACK","sendTaskId":"s"})"),
            "json error: missing field `recvTaskId`");
  EXPECT_EQ(read("{"), "json error: EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace kivo::files
