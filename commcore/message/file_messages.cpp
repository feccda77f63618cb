/*
 * Serializes and parses the file and drive-image messages: each Deserialize reads its fields in
 * wire order from a WireReader and reports failure through the reader's ok state or a false
 * return, and each WriteFields writes the same fields in the same order. Put and get requests
 * share helpers that size, write and read the optional trailing marker and archive name, so
 * GetSize, WriteFields and Deserialize agree for those messages. The mac requests fill in a
 * missing name from the other one only after everything has been parsed.
 */
#include "commcore/message/file_messages.h"

#include <cstdio>

namespace {

// An empty archive adds nothing. Otherwise it adds the encoded sizes of the marker and the
// archive, exactly what WriteOptionalArchive emits.
long OptionalArchiveSize(MString& archive) {
  if (archive.empty()) return 0;
  return MString(kCompressMarker).GetSize() + archive.GetSize();
}

void WriteOptionalArchive(WireWriter& out, const MString& archive) {
  if (archive.empty()) return;
  MString(kCompressMarker).Write(out);
  archive.Write(out);
}

// Reads [marker, archive]. Without a "COMPRESS" marker the message ends
// before the marker; with it, the archive name must be there.
bool ReadOptionalArchive(WireReader& in, MString& archive) {
  archive.Set("");
  if (in.remaining() == 0) return true;
  // The marker is parsed on a copy of the reader. The caller's reader moves past it only when it
  // matches, so trailing bytes that are not a marker stay unread.
  std::size_t at = in.pos();
  WireReader probe = in;
  MString marker;
  if (!marker.Deserialize(probe) || marker.str() != kCompressMarker) {
    in.Rewind(at);
    return true;
  }
  in = probe;
  // Once a matching marker has been read, a missing or malformed archive name fails the whole
  // message.
  return archive.Deserialize(in);
}

// The file-name part of a PC path or a terminal name ("d:" prefix, "\" or
// "/" separators).
std::string FileNamePart(const std::string& name) {
  // For example, "d:\dir\a.txt" is cut after the last backslash, giving "a.txt". "d:a.txt" has no
  // separator, so the check below strips its "d:" prefix, also giving "a.txt".
  std::size_t cut = name.find_last_of("/\\");
  std::string part = cut == std::string::npos ? name : name.substr(cut + 1);
  if (part.size() >= 2 && part[1] == ':') part.erase(0, 2);
  return part;
}

}  // namespace

bool ReqEmptyConfirm::Deserialize(WireReader& in) {
  seq_ = in.U16();
  drive = in.U8();
  bytes = in.U32();
  return in.ok();
}

QKCOMM_RESULT ReqEmptyConfirm::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.U8(drive);
  out.U32(bytes);
  return QKCOMM_OK;
}

long ReqPutFile::GetSize() { return 8 + name.GetSize() + OptionalArchiveSize(archive); }

bool ReqPutFile::Deserialize(WireReader& in) {
  seq_ = in.U16();
  size = in.I32();
  // The reader is checked before the name, so a truncated fixed part fails here and the name is
  // never parsed.
  if (!in.ok() || !name.Deserialize(in)) return false;
  return ReadOptionalArchive(in, archive);
}

QKCOMM_RESULT ReqPutFile::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.I32(size);
  name.Write(out);
  WriteOptionalArchive(out, archive);
  return QKCOMM_OK;
}

long ReqGetFile::GetSize() { return 8 + name.GetSize() + OptionalArchiveSize(archive); }

bool ReqGetFile::Deserialize(WireReader& in) {
  seq_ = in.U16();
  free_bytes = in.I32();
  if (!in.ok() || !name.Deserialize(in)) return false;
  return ReadOptionalArchive(in, archive);
}

QKCOMM_RESULT ReqGetFile::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.I32(free_bytes);
  name.Write(out);
  WriteOptionalArchive(out, archive);
  return QKCOMM_OK;
}

bool ResGetFile::Deserialize(WireReader& in) {
  seq_ = in.U16();
  size = in.U32();
  result = in.I32();
  return in.ok();
}

QKCOMM_RESULT ResGetFile::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.U32(size);
  out.I32(result);
  return QKCOMM_OK;
}

long MacFileRequest::GetSize() {
  return 2 + local_name.GetSize() + terminal_name.GetSize() + OptionalArchiveSize(archive);
}

bool MacFileRequest::Deserialize(WireReader& in) {
  if (!local_name.Deserialize(in) || !terminal_name.Deserialize(in)) return false;
  if (!ReadOptionalArchive(in, archive)) return false;
  if (id_ == MSG_MAC_PUT_FILE && terminal_name.empty()) terminal_name.Set(FileNamePart(local_name.str()));
  if (id_ == MSG_MAC_GET_FILE && local_name.empty()) local_name.Set(FileNamePart(terminal_name.str()));
  return true;
}

QKCOMM_RESULT MacFileRequest::WriteFields(WireWriter& out) {
  local_name.Write(out);
  terminal_name.Write(out);
  WriteOptionalArchive(out, archive);
  return QKCOMM_OK;
}

bool ReqPutDriveImage::Deserialize(WireReader& in) {
  seq_ = in.U16();
  drive = in.U8();
  size = in.U32();
  return in.ok();
}

QKCOMM_RESULT ReqPutDriveImage::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.U8(drive);
  out.U32(size);
  return QKCOMM_OK;
}

bool ReqGetDriveImage::Deserialize(WireReader& in) {
  seq_ = in.U16();
  drive = in.U8();
  return in.ok();
}

QKCOMM_RESULT ReqGetDriveImage::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.U8(drive);
  return QKCOMM_OK;
}

bool ResGetDriveImage::Deserialize(WireReader& in) {
  seq_ = in.U16();
  size = in.U32();
  result = in.I32();
  return in.ok();
}

QKCOMM_RESULT ResGetDriveImage::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.U32(size);
  out.I32(result);
  return QKCOMM_OK;
}

bool ReqFindFile::Deserialize(WireReader& in) {
  seq_ = in.U16();
  drive = in.I32();
  return in.ok();
}

QKCOMM_RESULT ReqFindFile::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.I32(drive);
  return QKCOMM_OK;
}

bool ResFindFile::Deserialize(WireReader& in) {
  seq_ = in.U16();
  count = in.U16();
  free_bytes = in.U32();
  return in.ok();
}

QKCOMM_RESULT ResFindFile::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.U16(count);
  out.U32(free_bytes);
  return QKCOMM_OK;
}

std::string ResFindFile::Dump() {
  char text[64];
  // The free space is shown in whole KiB, rounded down by integer division: 1535 bytes prints as
  // 1KB.
  std::snprintf(text, sizeof text, "num=%u,emptySize=%uKB", count, free_bytes / 1024);
  return CMessage::Dump() + text;
}

bool ReqRenameFile::Deserialize(WireReader& in) {
  seq_ = in.U16();
  return in.ok() && old_name.Deserialize(in) && new_name.Deserialize(in);
}

QKCOMM_RESULT ReqRenameFile::WriteFields(WireWriter& out) {
  out.U16(seq_);
  old_name.Write(out);
  new_name.Write(out);
  return QKCOMM_OK;
}

bool ReqRemoveFile::Deserialize(WireReader& in) {
  seq_ = in.U16();
  return in.ok() && name.Deserialize(in);
}

QKCOMM_RESULT ReqRemoveFile::WriteFields(WireWriter& out) {
  out.U16(seq_);
  name.Write(out);
  return QKCOMM_OK;
}

std::string ReqRemoveFile::Dump() { return CMessage::Dump() + "\"" + name.str() + "\""; }

bool ReqPutParam::SetBlock(const void* data, std::size_t n) {
  if (n > kMaxBlock) return false;
  // Zeroing first clears any bytes a longer earlier block left past the new length.
  block.fill(0);
  if (n != 0) std::memcpy(block.data(), data, n);
  length = static_cast<uint16_t>(n);
  return true;
}

bool ReqPutParam::Deserialize(WireReader& in) {
  seq_ = in.U16();
  uint16_t n = in.U16();
  // The announced length is checked before any bytes are copied, so it can never overrun the
  // 256-byte array. The length field is updated only after all n bytes have been read.
  if (!in.ok() || n > kMaxBlock) return false;
  block.fill(0);
  in.Bytes(block.data(), n);
  if (!in.ok()) return false;
  length = n;
  return true;
}

QKCOMM_RESULT ReqPutParam::WriteFields(WireWriter& out) {
  // A length above kMaxBlock can only have been set directly, not through SetBlock. In that case
  // the message is refused before any field is written.
  if (length > kMaxBlock) return QKCOMM_INCOMPLETE;
  out.U16(seq_);
  out.U16(length);
  out.Bytes(block.data(), length);
  return QKCOMM_OK;
}
