// How the file and drive-image requests run on a client endpoint and serve
// on a server endpoint. Each one only opens its exchange; the data then move
// under a transfer machine whose result GetResult collects.
#include "commcore/message/msg_file_transfer.h"

#include <atomic>
#include <cstdint>

#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/message/res_common.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/transfer_machines.h"

namespace {

// A process-wide hook; the atomic load and store let it be replaced while connections read it.
// Null selects PlainPreparer.
std::atomic<SendPreparer> g_preparer{nullptr};

// Sends the file under its own name and marks nothing temporary, so no cleanup follows.
QKCOMM_RESULT PlainPreparer(CommTerm*, const std::string& name, const std::string&, NameOrigin,
                            std::string* send_path, bool* temporary) {
  *send_path = name;
  *temporary = false;
  return QKCOMM_OK;
}

QKCOMM_RESULT Prepare(CommTerm* term, const std::string& name, const std::string& terminal_name,
                      NameOrigin origin, std::string* send_path, bool* temporary) {
  SendPreparer p = g_preparer.load();
  return (p != nullptr ? p : &PlainPreparer)(term, name, terminal_name, origin, send_path, temporary);
}

// Dereferences GetTerm without a check, so the request must have its term set.
void Answer(CRequest* request, QKCOMM_RESULT result) {
  ResCommon answer(request, result);
  request->GetTerm()->SendMess(&answer);
}

// An endpoint that is not a CommServer refuses nothing (mask 0).
int RefusalMask(CommTerm* term) {
  auto* server = dynamic_cast<CommServer*>(term);
  return server != nullptr ? server->GetRecvLevel() : 0;
}

// Turns an empty name into null for the send calls.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Packs `file` into `archive` (send folder for relative names). The
// archive's size, or -1 when it could not be made.
int64_t CompressForSending(const FileEndpoint& ep, const std::string& file, const std::string& archive,
                           NameOrigin origin) {
  QKCOMM_COMPRESS_INFO info{};
  // A name that SetText rejects gives -1 before any compression is attempted.
  if (!SetText(info.source, file) || !SetText(info.archive, archive)) return -1;
  info.flags = 1;
  info.folder = 2;
  if (CompressOnPc(&ep, &info, origin) != QKCOMM_OK) return -1;
  return info.archive_size;
}

// std::string can hold embedded NULs, which any c_str user would see as a shorter name.
bool HoldsNul(const MString& text) { return text.str().find('\0') != std::string::npos; }

// A drive no receive takes (drive numbers end at 13).
constexpr uint8_t kNoDrive = 0xFF;

// A size the library reported: missing files and oversized ones.
QKCOMM_RESULT SizeFailure(int32_t size) { return size == QKCOMM_BIGDATA ? QKCOMM_BIGDATA : QKCOMM_FILENOTFOUND; }

}  // namespace

// Passing null restores the plain preparer for later sends.
void SetSendPreparer(SendPreparer preparer) { g_preparer.store(preparer); }

// ------------------------------------------------------------ empty confirm

void ReqEmptyConfirm::Handle() {
  const FileEndpoint ep = FileEndpointOf(term_);
  const int64_t free_bytes = FreeSpaceOnPc(&ep);
  // Free space of zero or less is always BIGDATA. With 1000 bytes free, a request for 1500 gives
  // BIGDATA and a request for 1000 gives OK.
  Answer(this, free_bytes <= 0 || free_bytes < static_cast<int64_t>(bytes) ? QKCOMM_BIGDATA : QKCOMM_OK);
}

// ------------------------------------------------------------------ put file

QKCOMM_RESULT ReqPutFile::Execute(CommClient* client, long timeout) {
  if (client == nullptr) return QKCOMM_NOTINITIALISED;
  // No data follow a request that did not go out.
  QKCOMM_RESULT r = client->SendMess(this, timeout);
  if (r != QKCOMM_OK) return r;
  client->StartContiguousDataSend(local_name.c_str(), OrNull(archive.str()), delete_after ? 1 : 0, size);
  return QKCOMM_WOULDBLOCK;
}

void ReqPutFile::Handle() {
  // The names go whole: one holding NUL is refused by the receive.
  term_->StartContiguousDataRecv(name.str(), archive.str(), static_cast<long>(size));
}

QKCOMM_RESULT ReqPutLogFile::Execute(CommClient* client, long timeout) {
  archive.Set("");  // a log file never travels as an archive
  return ReqPutFile::Execute(client, timeout);
}

void ReqPutLogFile::Handle() {
  // A name holding NUL is refused: the receive of no drive answers
  // QKCOMM_INCOMPLETE before any data.
  const uint8_t drive = HoldsNul(name) ? kNoDrive : LogFileKind(name.str()) == 4 ? 4 : 3;
  // A LogFileKind of 4 selects drive 4, and every other readable name selects drive 3.
  term_->StartContiguousDataRecv(drive, static_cast<long>(size));
}

// ------------------------------------------------------------------ get file

QKCOMM_RESULT ReqGetFile::Execute(CommClient* client, long timeout) {
  if (client == nullptr) return QKCOMM_NOTINITIALISED;
  // A local name with no drive fails before anything is sent. The requester's free space goes in
  // the request, with a negative value stored as 0, and the server compares its file size against
  // it.
  if (DriveOfName(local_name) < 0) return QKCOMM_INCOMPLETE;
  const FileEndpoint ep = FileEndpointOf(client);
  const int32_t free_space = FreeSpaceOnPc(&ep);
  free_bytes = free_space < 0 ? 0 : free_space;
  return CRequest::Execute(client, timeout);
}

// A failed result in the response is returned unchanged. On success the remote name's drive picks
// the receive: drives 3 and 4 use the drive receive, and all others write local_name with the
// archive.
QKCOMM_RESULT ReqGetFile::CheckResponse(CMessage* response) {
  if (response == nullptr || response->GetID() != MSG_RES_GET_FILE) return QKCOMM_OTHER;
  auto* res = static_cast<ResGetFile*>(response);
  if (res->result != QKCOMM_OK) return res->result;
  const long size = static_cast<long>(res->size);
  const int drive = DriveOfName(name.str());
  if (drive == 3 || drive == 4) {
    term_->StartContiguousDataRecv(static_cast<uint8_t>(drive), size);
  } else {
    term_->StartContiguousDataRecv(local_name, archive.str(), size);
  }
  return QKCOMM_WOULDBLOCK;
}

// Prepares the file (possibly a temporary converted copy), compresses it when an archive is named,
// checks the requester's free space, answers ResGetFile and only then starts the send. The archive
// and any temporary file are removed on every failure path.
void ReqGetFile::Handle() {
  const FileEndpoint ep = FileEndpointOf(term_);
  const NameOrigin origin = NameOriginOf(term_);
  std::string file;
  bool temporary = false;
  // A name holding NUL names nothing: refused, never cut.
  QKCOMM_RESULT result = HoldsNul(name) || HoldsNul(archive)
                             ? QKCOMM_INCOMPLETE
                             : Prepare(term_, name.str(), name.str(), origin, &file, &temporary);
  // A temporary file is a local path even when the request names a peer-relative one.
  const NameOrigin file_origin = temporary ? NameOrigin::kLocal : origin;
  int32_t size = -1;
  int64_t compressed = 0;
  std::string arc;
  if (result == QKCOMM_OK) {
    size = FileSizeOnPc(&ep, file, file_origin);
    // A converted temporary file is sent plain: its archive would have to
    // live in the peer's folder under a local name.
    if (size >= 0 && !archive.empty() && !temporary) {
      int64_t made = CompressForSending(ep, file, archive.str(), origin);
      if (made >= 0) {
        arc = archive.str();
        compressed = made;
      }
    }
    if (size < 0) {
      result = SizeFailure(size);
    } else if (free_bytes == 0 || static_cast<int64_t>(free_bytes) < size + compressed) {
      result = QKCOMM_BIGDATA;
    }
  }
  if (result != QKCOMM_OK) {
    if (!arc.empty()) DeleteOnPc(&ep, arc, true, origin);
    if (temporary) DeleteOnPc(&ep, file, true, NameOrigin::kLocal);
    arc.clear();
  }
  ResGetFile answer;
  answer.SetSeq(seq_);
  // The archive's size when one was made, otherwise the file size.
  const int64_t announced = arc.empty() ? size : compressed;
  answer.size = static_cast<uint32_t>(announced);
  answer.result = result;
  // If the answer fails to go out after a success, the prepared files are removed here; a failure
  // answer had them removed above.
  if (term_->SendMess(&answer) != QKCOMM_OK || result != QKCOMM_OK) {
    if (result == QKCOMM_OK) {
      if (!arc.empty()) DeleteOnPc(&ep, arc, true, origin);
      if (temporary) DeleteOnPc(&ep, file, true, NameOrigin::kLocal);
    }
    return;
  }
  // A temporary copy passes 1 in the argument ReqPutFile fills from delete_after.
  term_->StartContiguousDataSend(file.c_str(), OrNull(arc), temporary ? 1 : 0, static_cast<long>(announced));
  if (temporary) {
    // The machine must read a temporary file by its local path.
    if (auto* m = dynamic_cast<Fortune*>(term_->GetMachine())) m->SetNameOrigin(NameOrigin::kLocal);
  }
}

// -------------------------------------------------------- channel put / get

QKCOMM_RESULT MacPutFile::Execute(CommClient* client, long timeout) {
  if (client == nullptr) return QKCOMM_NOTINITIALISED;
  const FileEndpoint ep = FileEndpointOf(client);
  std::string file;
  bool temporary = false;
  // Steps run in order: prepare, size, drive check, optional compression, a space check with the
  // peer, then a log-drive put or a file put. Each early exit removes the temporary copy.
  QKCOMM_RESULT r = Prepare(client, local_name.str(), terminal_name.str(), NameOrigin::kLocal, &file, &temporary);
  if (r != QKCOMM_OK) return r;
  auto drop_temporary = [&] {
    if (temporary) DeleteOnPc(&ep, file, true, NameOrigin::kLocal);
  };
  const int32_t size = FileSizeOnPc(&ep, file, NameOrigin::kLocal);
  if (size < 0) {
    drop_temporary();
    return SizeFailure(size);
  }
  const int drive = DriveOfName(terminal_name.str());
  // Only drives 0 to 5 are accepted; a name with no drive gives a negative result and is refused.
  if (drive < 0 || drive > 5) {
    drop_temporary();
    return QKCOMM_INCOMPLETE;
  }
  std::string arc = archive.str();
  int64_t compressed = 0;
  if (!arc.empty()) {
    compressed = CompressForSending(ep, file, arc, NameOrigin::kLocal);
    if (compressed < 0) {
      arc.clear();
      compressed = 0;
    }
  }
  // Space is asked for the file plus the archive: 5000 and 2000 ask for 7000. If that is refused
  // and an archive exists, the archive is dropped and 5000 alone is asked for.
  ReqEmptyConfirm confirm;
  confirm.drive = static_cast<uint8_t>(drive);
  confirm.bytes = static_cast<uint32_t>(size + compressed);
  r = confirm.Execute(client, timeout);
  if (r != QKCOMM_OK) {
    if (arc.empty()) {
      drop_temporary();
      return r;
    }
    DeleteOnPc(&ep, arc, true, NameOrigin::kLocal);
    arc.clear();
    ReqEmptyConfirm plain;
    plain.drive = static_cast<uint8_t>(drive);
    plain.bytes = static_cast<uint32_t>(size);
    r = plain.Execute(client, timeout);
    if (r != QKCOMM_OK) {
      drop_temporary();
      return r;
    }
  }
  if (drive == 3 || drive == 4) {
    // The archive is never sent to a log drive; it must not stay behind.
    if (!arc.empty()) DeleteOnPc(&ep, arc, true, NameOrigin::kLocal);
    ReqPutLogFile put;
    put.local_name = file;
    put.name = terminal_name;
    put.size = size;
    put.delete_after = temporary;
    return put.Execute(client, timeout);
  }
  ReqPutFile put;
  put.local_name = file;
  put.name = terminal_name;
  put.archive.Set(arc);
  // The announced size is the archive's when one is sent, otherwise the file's.
  put.size = arc.empty() ? size : static_cast<int32_t>(compressed);
  put.delete_after = temporary;
  return put.Execute(client, timeout);
}

QKCOMM_RESULT MacGetFile::Execute(CommClient* client, long timeout) {
  if (client == nullptr) return QKCOMM_NOTINITIALISED;
  ReqGetFile get;
  get.name = terminal_name;
  get.local_name = local_name.str();
  get.archive = archive;
  QKCOMM_RESULT r = get.Execute(client, timeout);
  // If the archive's space is refused with BIGDATA, a second request without an archive is tried
  // once.
  if (r == QKCOMM_BIGDATA && !archive.empty()) {
    ReqGetFile plain;
    plain.name = terminal_name;
    plain.local_name = local_name.str();
    r = plain.Execute(client, timeout);
  }
  return r;
}

// --------------------------------------------------------------- drive images

QKCOMM_RESULT ReqPutDriveImage::Execute(CommClient* client, long timeout) {
  if (client == nullptr) return QKCOMM_NOTINITIALISED;
  const FileEndpoint ep = FileEndpointOf(client);
  // The size is filled from the local image. A response other than OK returns before the data
  // send, which gets the drive and flag.
  const int32_t image = DriveImageSize(&ep, drive);
  if (image < 0) return QKCOMM_FILENOTFOUND;
  size = static_cast<uint32_t>(image);
  QKCOMM_RESULT r = CRequest::Execute(client, timeout);
  if (r != QKCOMM_OK) return r;
  client->StartContiguousDataSend(static_cast<uint8_t>(drive), flag);
  return QKCOMM_WOULDBLOCK;
}

void ReqPutDriveImage::Handle() {
  // The refusal bit for drive images comes from the server's receive level; only an OK answer
  // starts the receive.
  const QKCOMM_RESULT r = (RefusalMask(term_) & CommServer::kRefusePutDriveImage) ? QKCOMM_REFUSED : QKCOMM_OK;
  ResCommon answer(this, r);
  if (term_->SendMess(&answer) == QKCOMM_OK && r == QKCOMM_OK) {
    term_->StartContiguousDataRecv(static_cast<uint8_t>(drive), static_cast<long>(size));
  }
}

QKCOMM_RESULT ReqGetDriveImage::CheckResponse(CMessage* response) {
  // Unlike ReqGetFile, this check also requires the response's sequence to match this request.
  if (response == nullptr || response->GetID() != MSG_RES_GET_DRIVE_IMAGE || response->GetSeq() != seq_)
    return QKCOMM_OTHER;
  auto* res = static_cast<ResGetDriveImage*>(response);
  if (res->result != QKCOMM_OK) return res->result;
  term_->StartContiguousDataRecv(static_cast<uint8_t>(drive), static_cast<long>(res->size));
  return QKCOMM_WOULDBLOCK;
}

void ReqGetDriveImage::Handle() {
  const FileEndpoint ep = FileEndpointOf(term_);
  const int32_t image = DriveImageSize(&ep, drive);
  ResGetDriveImage answer;
  answer.SetSeq(seq_);
  // A missing image answers size 0 with FILENOTFOUND, and no data follow.
  answer.size = image < 0 ? 0 : static_cast<uint32_t>(image);
  answer.result = image < 0 ? QKCOMM_FILENOTFOUND : QKCOMM_OK;
  if (term_->SendMess(&answer) == QKCOMM_OK && answer.result == QKCOMM_OK) {
    term_->StartContiguousDataSend(static_cast<uint8_t>(drive), 0);
  }
}

QKCOMM_RESULT MacClone::Execute(CommClient* client, long timeout) {
  if (client == nullptr) return QKCOMM_NOTINITIALISED;
  // Eight puts run in kCloneDrives order, with steps 5 to 7 passing flag 1. Each waits through
  // GetResult before the next. The first failure logs its step, sends a stop-server carrying that
  // result, and returns it.
  for (int step = 0; step < 8; ++step) {
    ReqPutDriveImage put;
    put.drive = kCloneDrives[step];
    put.flag = step >= 5 ? 1 : 0;
    QKCOMM_RESULT r = put.Execute(client, timeout);
    if (r == QKCOMM_WOULDBLOCK) r = client->GetResult();
    if (r != QKCOMM_OK) {
      client->DebugOut("CloneError");
      client->Log().Output(step);
      ReqStopServer stop(r);
      stop.Execute(client, timeout);
      return r;
    }
  }
  return QKCOMM_OK;
}

// ------------------------------------------------------------------ file list

QKCOMM_RESULT ReqFindFile::CheckResponse(CMessage* response) {
  if (response == nullptr || response->GetID() != MSG_RES_FIND_FILE) return QKCOMM_OTHER;
  auto* res = static_cast<ResFindFile*>(response);
  auto* client = dynamic_cast<CommClient*>(term_);
  QKCOMM_FileInfo* records = nullptr;
  if (client != nullptr) {
    // Only as many records as the output area holds are kept.
    if (client->FindFileCount() != nullptr)
      *client->FindFileCount() = res->count < kMaxFileListRecords ? res->count : kMaxFileListRecords;
    if (client->FindFileFree() != nullptr) *client->FindFileFree() = res->free_bytes;
    records = client->FindFileRecords();
  }
  term_->StartContiguousDataRecv(records, res->count);
  return QKCOMM_WOULDBLOCK;
}

void ReqFindFile::Handle() {
  const FileEndpoint ep = FileEndpointOf(term_);
  FileLib lib;
  ResFindFile answer;
  answer.SetSeq(seq_);
  // The StartFileList return is the record count announced. The data send starts only if the
  // answer went out.
  answer.count = static_cast<uint16_t>(lib.StartFileList(&ep, drive));
  answer.free_bytes = static_cast<uint32_t>(FreeSpaceOnPc(&ep));
  if (term_->SendMess(&answer) == QKCOMM_OK) term_->StartContiguousDataSend(static_cast<uint32_t>(drive));
}

// ----------------------------------------------------------- rename / remove

void ReqRenameFile::Handle() {
  const FileEndpoint ep = FileEndpointOf(term_);
  // The answer carries the RenameOnPc result unchanged.
  Answer(this, RenameOnPc(&ep, old_name.str(), new_name.str(), NameOriginOf(term_)));
}

void ReqRemoveFile::Handle() {
  const FileEndpoint ep = FileEndpointOf(term_);
  // The answer carries the DeleteOnPc result unchanged.
  Answer(this, DeleteOnPc(&ep, name.str(), false, NameOriginOf(term_)));
}

// ----------------------------------------------------------------- parameters

QKCOMM_RESULT ReqPutParam::Execute(CommClient* client, long timeout) {
  if (client == nullptr) return QKCOMM_NOTINITIALISED;
  QKCOMM_RESULT r = client->SendMess(this, timeout);
  if (r != QKCOMM_OK) return r;
  // The send must succeed before the receive of the drive-format data starts; WOULDBLOCK leaves
  // the outcome to it.
  client->StartDriveFormatRecv();
  return QKCOMM_WOULDBLOCK;
}

void ReqPutParam::Handle() {
  // Acceptance is answered as WOULDBLOCK, not OK, and only then does formatting start with the
  // carried block and length.
  const QKCOMM_RESULT r = (RefusalMask(term_) & CommServer::kRefusePutParam) ? QKCOMM_REFUSED : QKCOMM_WOULDBLOCK;
  ResCommon answer(this, r);
  if (term_->SendMess(&answer) == QKCOMM_OK && r == QKCOMM_WOULDBLOCK) term_->StartDriveFormat(block.data(), length);
}
