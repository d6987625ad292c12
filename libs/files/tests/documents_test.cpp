/*
 * Pins how the transfer, listing and clipboard documents are read and written as JSON: which key
 * spellings are taken, what counts as a duplicate, a missing field or a wrong number, and the
 * exact key order and nulls of the written text. read_error folds a read into "ok" or the
 * refusal's display text so cases compare as strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "kivo/core/json_codec.hpp"
#include "kivo/core/json_parse.hpp"
#include "kivo/files/clipboard_documents.hpp"
#include "kivo/files/listing_documents.hpp"
#include "kivo/files/transfer_documents.hpp"

namespace kivo::files {
namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto value = read_document_text<T>(text);
  return value ? std::string("ok") : value.error().display();
}

TEST(TransferDocumentsTest, RequestReadsBothSpellingsAndWritesCamelCase) {
  // Snake and camel spellings are read alike, unknown keys such as "extra" are skipped, a size of
  // 2^64 - 1 fits, and the absent dropY defaults to -1.
  auto request = read_document_text<FileTransferRequest>(
      R"({"type":"FILE_TRANSFER_REQUEST","task_id":"send_1","fileName":"a.txt",)"
      R"("file_size":18446744073709551615,"session_id":"s","drop_x":5,"extra":[1]})");
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->task_id, "send_1");
  EXPECT_EQ(request->file_size, UINT64_MAX);
  EXPECT_EQ(request->drop_x, 5);
  EXPECT_EQ(request->drop_y, -1);

  // Written back, every key is camelCase, absent optionals are null, the flags default to false,
  // and dropY left at -1 is not written while dropX is; reading that text gives an equal request.
  EXPECT_EQ(json::encode_document(*request),
            R"({"type":"FILE_TRANSFER_REQUEST","taskId":"send_1","fileName":"a.txt",)"
            R"("fileSize":18446744073709551615,"sessionId":"s","requestFrom":null,)"
            R"("destDirectory":null,"relativePath":null,"isDirectory":false,)"
            R"("conflictPolicy":null,"uiMode":null,"showReceiverProgressDialog":false,)"
            R"("fileIconPngBase64":null,"dropX":5})");
  EXPECT_EQ(*read_document_text<FileTransferRequest>(json::encode_document(*request)), *request);
}

TEST(TransferDocumentsTest, StrictReadingOfRequests) {
  constexpr const char* kBase = R"("type":"FILE_TRANSFER_REQUEST","fileName":"a","fileSize":1,)";
  struct Case {
    std::string document;
    const char* expected;
  };
  // Both spellings of one key count as a duplicate, named in camelCase; sessionId is required;
  // dropX and dropY must be integers in the i32 range, so null, 1.5 and 2^31 are refused while
  // -2^31 is taken.
  const Case cases[] = {
      {std::string("{") + kBase + R"("taskId":"t","task_id":"u","sessionId":"s"})",
       "json error: duplicate field `taskId`"},
      {std::string("{") + kBase + R"("taskId":"t","sessionId":"s","session_id":"s"})",
       "json error: duplicate field `sessionId`"},
      {std::string("{") + kBase + R"("taskId":"t"})", "json error: missing field `sessionId`"},
      {std::string("{") + kBase + R"("taskId":"t","sessionId":"s","dropX":null})",
       "json error: invalid type: null, expected i32"},
      {std::string("{") + kBase + R"("taskId":"t","sessionId":"s","dropY":1.5})",
       "json error: invalid type: floating point `1.5`, expected i32"},
      {std::string("{") + kBase + R"("taskId":"t","sessionId":"s","dropX":2147483648})",
       "json error: invalid value: integer `2147483648`, expected i32"},
      {std::string("{") + kBase + R"("taskId":"t","sessionId":"s","dropX":-2147483648})", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error<FileTransferRequest>(c.document), c.expected) << c.document;
  }
}

TEST(TransferDocumentsTest, KeysWithoutAliasIgnoreTheSnakeSpelling) {
  auto ack = read_document_text<FileTransferAck>(
      R"({"type":"FILE_TRANSFER_ACK","client_task_id":"a","serverTaskId":"b",)"
      R"("sessionId":"s","from_direct_mode":true})");
  // from_direct_mode, show_receiver_progress_dialog and file_icon_png_base64 are only unknown
  // keys, so their fields keep their defaults; the request of type "T" is still read, so this
  // reader does not check the type.
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->from_direct_mode);

  auto request = read_document_text<FileTransferRequest>(
      R"({"type":"T","taskId":"t","fileName":"a","fileSize":1,"sessionId":"s",)"
      R"("show_receiver_progress_dialog":true,"file_icon_png_base64":"x"})");
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->show_receiver_progress_dialog);
  EXPECT_FALSE(request->file_icon_png_base64);
}

TEST(TransferDocumentsTest, ChunkAckIsWrittenInItsFixedOrder) {
  FileChunkAck ack;
  ack.send_task_id = "send_1";
  ack.recv_task_id = "recv_2";
  ack.server_task_id = "recv_2";
  ack.chunk_index = 3;
  ack.bytes_received = 16384;
  ack.session_id = "s";
  // clientTaskId, left unset, is written as null, and the keys keep this order however the fields
  // were set.
  EXPECT_EQ(json::encode_document(ack),
            R"({"type":"FILE_CHUNK_ACK","sendTaskId":"send_1","recvTaskId":"recv_2",)"
            R"("clientTaskId":null,"serverTaskId":"recv_2","chunkIndex":3,)"
            R"("bytesReceived":16384,"sessionId":"s"})");
  // bytesReceived is required, and the snake spelling of every chunk acknowledgement key is taken.
  EXPECT_EQ(read_error<FileChunkAck>(R"({"type":"FILE_CHUNK_ACK","sendTaskId":"s",)"
                                     R"("recvTaskId":"r","chunkIndex":0,"sessionId":"x"})"),
            "json error: missing field `bytesReceived`");
  EXPECT_EQ(read_error<FileChunkAck>(R"({"type":"FILE_CHUNK_ACK","send_task_id":"s",)"
                                     R"("recv_task_id":"r","chunk_index":0,)"
                                     R"("bytes_received":1,"session_id":"x"})"),
            "ok");
}

TEST(TransferDocumentsTest, CompletionControlAndSnapshotAreWrittenAsTheyAreRead) {
  FileTransferCompleted done;
  done.task_id = "recv_1";
  done.session_id = "s";
  done.success = true;
  done.file_path = "/tmp/a";
  // A completion writes peerTaskId and reason as null when unset.
  EXPECT_EQ(json::encode_document(done),
            R"({"type":"FILE_TRANSFER_COMPLETED","taskId":"recv_1","peerTaskId":null,)"
            R"("sessionId":"s","success":true,"reason":null,"filePath":"/tmp/a"})");

  FileTransferControl cancel{.type = "FILE_TRANSFER_CANCEL",
                             .task_id = "recv_9",
                             .local_task_id = "send_1",
                             .action = "cancel",
                             .session_id = "s"};
  EXPECT_EQ(json::encode_document(cancel),
            R"({"type":"FILE_TRANSFER_CANCEL","taskId":"recv_9","localTaskId":"send_1",)"
            R"("action":"cancel","sessionId":"s"})");

  TransferSnapshot snapshot;
  snapshot.task_id = "send_1";
  snapshot.file_name = "a";
  snapshot.file_size = 9;
  snapshot.bytes_transferred = 4;
  snapshot.is_sending = true;
  snapshot.session_id = "s";
  snapshot.status = TransferStatus::kPaused;
  std::string text = json::encode_document(snapshot);
  // A snapshot writes its status as a lower-case word and leaves peerTaskId out entirely when
  // unset, unlike the completion; reading it back gives an equal snapshot.
  EXPECT_EQ(text, R"({"taskId":"send_1","fileName":"a","fileSize":9,"bytesTransferred":4,)"
                  R"("isSending":true,"sessionId":"s","status":"paused"})");
  EXPECT_EQ(*read_document_text<TransferSnapshot>(text), snapshot);
}

TEST(TransferDocumentsTest, PeerControlNamesItsTask) {
  struct Case {
    const char* document;
    const char* default_action;
    const char* expected;  // "task action" or the error
  };
  // The task comes from taskId or task_id first and from localTaskId or local_task_id only when
  // neither is present; a taskId that is blank or not a string counts as missing even beside
  // localTaskId. An action that is not a string falls back to the default given.
  const Case cases[] = {
      {R"({"taskId":"a","action":"resume"})", "pause", "a resume"},
      {R"({"local_task_id":"b"})", "cancel", "b cancel"},
      {R"({"localTaskId":"b","task_id":"a","action":7})", "pause", "a pause"},
      {R"({"action":"pause"})", "pause",
       "invalid file transfer message: FILE_TRANSFER_CONTROL missing taskId"},
      {R"({"taskId":"  "})", "pause",
       "invalid file transfer message: FILE_TRANSFER_CONTROL missing taskId"},
      {R"({"taskId":3,"localTaskId":"b"})", "pause",
       "invalid file transfer message: FILE_TRANSFER_CONTROL missing taskId"},
      {R"({"taskId":"a","task_id":"b"})", "pause", "json error: duplicate field `taskId`"},
  };
  for (const Case& c : cases) {
    auto control = read_transfer_control(*json::parse(c.document), c.default_action);
    EXPECT_EQ(control ? control->task_id + " " + control->action : control.error().display(),
              c.expected)
        << c.document;
  }
}

TEST(ListingDocumentsTest, ListRequestPathIsLooseButKeysAreStrict) {
  // A path that is not a string reads as no path rather than an error, but a repeated key is still
  // refused.
  auto request = read_list_request(*json::parse(R"({"path":5,"session_id":"s"})"));
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->path);
  EXPECT_EQ(request->session_id, "s");
  EXPECT_EQ(read_list_request(*json::parse(R"({"path":"a","path":"b"})")).error().display(),
            "json error: duplicate field `path`");

  FileListResponse response;
  response.path = "docs";
  response.files = {
      {.name = "a.txt", .path = "docs/a.txt", .size = 3, .modified_time = 7, .extension = "txt"}};
  // The response writes its own fields first and then the fixed type, target and requestFrom.
  EXPECT_EQ(json::encode_document(response),
            R"({"path":"docs","files":[{"name":"a.txt","path":"docs/a.txt",)"
            R"("isDirectory":false,"size":3,"modifiedTime":7,"extension":"txt"}],)"
            R"("type":"FILE_LIST_RESPONSE_FROM_SERVER","target":"remote","requestFrom":"server"})");

  FileOperationResult result;
  result.action = "delete";
  result.success = true;
  result.message = "file deleted successfully";
  result.target_path = "/r/a";
  // An operation result likewise ends with its type.
  EXPECT_EQ(json::encode_document(result),
            R"({"action":"delete","success":true,"message":"file deleted successfully",)"
            R"("targetPath":"/r/a","type":"FILE_OPERATION_RESULT"})");
}

TEST(ClipboardDocumentsTest, OfferTokenHasItsOwnAliases) {
  // The token is also read from offer_id, and token with offerId together is a duplicate; file
  // fields take snake spellings too, and a paste request takes receiver_intent and dest_directory,
  // whatever its type.
  auto offer = read_document_text<FileClipboardOffer>(
      R"({"type":"FILE_CLIPBOARD_OFFER","offer_id":"t1","files":[{"file_name":"a",)"
      R"("fileSize":2,"isDirectory":false}]})");
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_EQ(offer->token, "t1");
  EXPECT_EQ(offer->files.at(0).file_name, "a");
  EXPECT_EQ(read_error<FileClipboardOffer>(R"({"type":"x","token":"a","offerId":"b","files":[]})"),
            "json error: duplicate field `token`");
  EXPECT_EQ(read_error<FileClipboardPasteRequest>(
                R"({"type":"x","offerId":"a","receiver_intent":"i","dest_directory":"d"})"),
            "ok");
}

}  // namespace
}  // namespace kivo::files
