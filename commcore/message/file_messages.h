#pragma once
// File and drive-image messages. Wire forms here; how each runs on a client
// (Execute) or serves on a server endpoint (Handle) is in msg_file_transfer.cpp.
//
// Names on the wire are MString fields in the terminal's code page. Puts and
// gets may end with two more MStrings, the marker "COMPRESS" and an archive
// name: a sender appends them only when an archive name is set; a reader
// takes the archive only after a marker that is exactly "COMPRESS" (any other
// trailing text is not part of the message).
#include <array>
#include <cstdint>
#include <string>

#include "commcore/message/message.h"
#include "commcore/message/mstring.h"

// The marker before an archive name.
inline constexpr const char kCompressMarker[] = "COMPRESS";

class QK_EXPORT ReqEmptyConfirm : public CRequest {
 public:
  ReqEmptyConfirm() : CRequest(MSG_REQ_EMPTY_CONFIRM) {}
  void Handle() override;
  long GetSize() override { return 9; }
  bool Deserialize(WireReader& in) override;
  uint8_t drive = 0;
  uint32_t bytes = 0;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

// seq, i32 size, terminal name, [marker, archive].
class QK_EXPORT ReqPutFile : public CRequest {
 public:
  ReqPutFile() : CRequest(MSG_REQ_PUT_FILE) {}
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  void Handle() override;
  long GetSize() override;
  bool Deserialize(WireReader& in) override;

  int32_t size = 0;
  MString name;             // terminal name
  MString archive;          // empty: no compression
  std::string local_name;   // not sent
  bool delete_after = false;  // a temporary file made for the transfer

 protected:
  explicit ReqPutFile(uint16_t id) : CRequest(id) {}
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqPutLogFile : public ReqPutFile {
 public:
  ReqPutLogFile() : ReqPutFile(MSG_REQ_PUT_LOG_FILE) {}
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  void Handle() override;
};

// seq, i32 free bytes at the requester, terminal name, [marker, archive].
class QK_EXPORT ReqGetFile : public CRequest {
 public:
  ReqGetFile() : CRequest(MSG_REQ_GET_FILE) {}
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  void Handle() override;
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  long GetSize() override;
  bool Deserialize(WireReader& in) override;

  int32_t free_bytes = 0;
  MString name;            // terminal name
  MString archive;
  std::string local_name;  // not sent

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ResGetFile : public CMessage {
 public:
  ResGetFile() : CMessage(MSG_RES_GET_FILE) {}
  long GetSize() override { return 12; }
  bool Deserialize(WireReader& in) override;
  uint32_t size = 0;
  QKCOMM_RESULT result = QKCOMM_INVALID_VALUE;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

// The channel-only put and get of the caller's proxy (no sequence number):
// local name, terminal name, [marker, archive]. A missing terminal name
// (put) or local name (get) is read as the file-name part of the other.
class QK_EXPORT MacFileRequest : public CRequest {
 public:
  long GetSize() override;
  bool Deserialize(WireReader& in) override;

  MString local_name;
  MString terminal_name;
  MString archive;

 protected:
  explicit MacFileRequest(uint16_t id) : CRequest(id) {}
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT MacPutFile : public MacFileRequest {
 public:
  MacPutFile() : MacFileRequest(MSG_MAC_PUT_FILE) {}
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
};

class QK_EXPORT MacGetFile : public MacFileRequest {
 public:
  MacGetFile() : MacFileRequest(MSG_MAC_GET_FILE) {}
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
};

class QK_EXPORT ReqPutDriveImage : public CRequest {
 public:
  ReqPutDriveImage() : CRequest(MSG_REQ_PUT_DRIVE_IMAGE) {}
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  void Handle() override;
  long GetSize() override { return 9; }
  bool Deserialize(WireReader& in) override;
  uint8_t drive = 0;
  uint32_t size = 0;
  int flag = 0;  // handed to the transfer machine, no effect

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqGetDriveImage : public CRequest {
 public:
  ReqGetDriveImage() : CRequest(MSG_REQ_GET_DRIVE_IMAGE) {}
  void Handle() override;
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  long GetSize() override { return 5; }
  bool Deserialize(WireReader& in) override;
  uint8_t drive = 0;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ResGetDriveImage : public CMessage {
 public:
  ResGetDriveImage() : CMessage(MSG_RES_GET_DRIVE_IMAGE) {}
  long GetSize() override { return 12; }
  bool Deserialize(WireReader& in) override;
  uint32_t size = 0;
  QKCOMM_RESULT result = QKCOMM_INVALID_VALUE;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqFindFile : public CRequest {
 public:
  ReqFindFile() : CRequest(MSG_REQ_FIND_FILE) {}
  void Handle() override;
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  int NotifyCode() override { return 8; }
  long GetSize() override { return 8; }
  bool Deserialize(WireReader& in) override;
  int32_t drive = 2;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ResFindFile : public CMessage {
 public:
  ResFindFile() : CMessage(MSG_RES_FIND_FILE) {}
  long GetSize() override { return 10; }
  bool Deserialize(WireReader& in) override;
  // "num=<count>,emptySize=<free/1024>KB"
  std::string Dump() override;
  uint16_t count = 0;
  uint32_t free_bytes = 0;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqRenameFile : public CRequest {
 public:
  ReqRenameFile() : CRequest(MSG_REQ_RENAME_FILE) {}
  void Handle() override;
  long GetSize() override { return 4 + old_name.GetSize() + new_name.GetSize(); }
  bool Deserialize(WireReader& in) override;
  MString old_name;
  MString new_name;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqRemoveFile : public CRequest {
 public:
  ReqRemoveFile() : CRequest(MSG_REQ_REMOVE_FILE) {}
  void Handle() override;
  long GetSize() override { return 4 + name.GetSize(); }
  bool Deserialize(WireReader& in) override;
  std::string Dump() override;
  MString name;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

// seq, u16 length n, n parameter bytes. A block holds at most 256 bytes; a
// received one announcing more is refused.
class QK_EXPORT ReqPutParam : public CRequest {
 public:
  static constexpr std::size_t kMaxBlock = 256;

  ReqPutParam() : CRequest(MSG_REQ_PUT_PARAM) {}
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  void Handle() override;
  long GetSize() override { return static_cast<long>(length) + 6; }
  bool Deserialize(WireReader& in) override;
  // Sets the block; false (nothing changed) when it is longer than 256.
  bool SetBlock(const void* data, std::size_t n);

  uint16_t length = kMaxBlock;
  std::array<uint8_t, kMaxBlock> block{};

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT MacClone : public CRequest {
 public:
  MacClone() : CRequest(MSG_MAC_CLONE) {}
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
};
