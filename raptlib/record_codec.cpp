/*
 * Turns each store record into a fixed run of bytes, one field at a time through qk::ByteWriter,
 * and back through qk::ByteReader, so the stored bytes never depend on how the structs are laid
 * out or padded. AppInfoCodec and RaptInfoCodec can reach the private fields, and the helpers in
 * the anonymous namespace handle one part of a CRaptInfo each. Each decoder must read the fields
 * in exactly the order its encoder writes them. The EncodeRecord and DecodeRecord overloads handle
 * one record in a caller's buffer, which must hold that type's record size.
 */
#include "raptlib/record_codec.h"

#include <cassert>
#include <cstring>

#include "platform/byte_fields.h"

// Access to the private fields for the one encoder and decoder of each type.
struct AppInfoCodec {
  // Both text arrays are written at full size, tail bytes included, then two bytes and two 32-bit
  // values. With 260- and 62-byte arrays, as the offsets checked below allow, that is
  // 260+62+1+1+4+4 = 332 bytes, kAppInfoSize.
  static void Encode(const CAPPInfo& a, qk::ByteWriter& w) {
    w.Bytes(a.filename_, sizeof a.filename_);
    w.Bytes(a.title_, sizeof a.title_);
    w.U8(a.major_);
    w.U8(a.minor_);
    w.I32LE(a.type_);
    w.I32LE(a.model_);
  }
  static void Decode(qk::ByteReader& r, CAPPInfo* a) {
    r.Bytes(a->filename_, sizeof a->filename_);
    // The last byte is forced to zero, so a damaged record still gives a filename that ends inside
    // its array.
    a->filename_[sizeof a->filename_ - 1] = '\0';
    r.Bytes(a->title_, sizeof a->title_);
    a->title_[sizeof a->title_ - 1] = '\0';
    a->major_ = r.U8();
    a->minor_ = r.U8();
    a->type_ = r.I32LE();
    a->model_ = r.I32LE();
  }
  // Compilation stops if CAPPInfo's fields move from these offsets, so a layout change is noticed
  // here, where the encoded order lives.
  static_assert(offsetof(CAPPInfo, title_) == 260 && offsetof(CAPPInfo, major_) == 322 &&
                offsetof(CAPPInfo, minor_) == 323 && offsetof(CAPPInfo, type_) == 324 &&
                offsetof(CAPPInfo, model_) == 328);
};

namespace {

template <std::size_t N>
void PutText(qk::ByteWriter& w, const char (&field)[N]) {
  // All N bytes are copied, the zero and whatever follows it, so the encoded width never depends
  // on the text's length.
  w.Bytes(field, N);
}

template <std::size_t N>
void GetText(qk::ByteReader& r, char (&field)[N]) {
  r.Bytes(field, N);
  field[N - 1] = '\0';
}

void EncodeBase(const SRaptOldBaseInfo& b, const char* system_ver, qk::ByteWriter& w) {
  w.U32LE(b.ip);
  PutText(w, b.nickname);
  PutText(w, b.comment);
  w.I16LE(b.priority);
  AppInfoCodec::Encode(b.newApp, w);
  AppInfoCodec::Encode(b.curApp, w);
  w.I32LE(b.state);
  w.I32LE(b.monitorState);
  w.I32LE(b.useDHCP);
  const SRaptTime& t = b.timeUpdate;
  for (uint16_t v :
       {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.milliseconds})
    w.U16LE(v);
  // A null system_ver leaves the version out and gives the earlier form; RaptInfoCodec::Encode
  // passes an array, so it is never null there. The width is sizeof systemVer, which is the 948 -
  // 936 = 12 bytes by which the two forms differ.
  if (system_ver != nullptr) w.Bytes(system_ver, sizeof SRaptBaseInfo::systemVer);
}

// No system version is read here: the caller decides whether one follows, which lets one reader
// serve both forms.
void DecodeBase(qk::ByteReader& r, SRaptOldBaseInfo* b) {
  b->ip = r.U32LE();
  GetText(r, b->nickname);
  GetText(r, b->comment);
  b->priority = r.I16LE();
  AppInfoCodec::Decode(r, &b->newApp);
  AppInfoCodec::Decode(r, &b->curApp);
  b->state = r.I32LE();
  b->monitorState = r.I32LE();
  b->useDHCP = r.I32LE();
  SRaptTime& t = b->timeUpdate;
  for (uint16_t* v :
       {&t.year, &t.month, &t.dayOfWeek, &t.day, &t.hour, &t.minute, &t.second, &t.milliseconds})
    *v = r.U16LE();
}

// The base part without its system version, as both forms share it.
SRaptOldBaseInfo OldBase(const SRaptBaseInfo& b) {
  SRaptOldBaseInfo o;
  o.ip = b.ip;
  std::memcpy(o.nickname, b.nickname, sizeof o.nickname);
  std::memcpy(o.comment, b.comment, sizeof o.comment);
  o.priority = b.priority;
  o.newApp = b.newApp;
  o.curApp = b.curApp;
  o.state = b.state;
  o.monitorState = b.monitorState;
  o.useDHCP = b.useDHCP;
  o.timeUpdate = b.timeUpdate;
  return o;
}

// The inverse of OldBase; b->systemVer is left untouched, and RaptInfoCodec::Decode sets it right
// after.
void SetBase(const SRaptOldBaseInfo& o, SRaptBaseInfo* b) {
  b->ip = o.ip;
  std::memcpy(b->nickname, o.nickname, sizeof b->nickname);
  std::memcpy(b->comment, o.comment, sizeof b->comment);
  b->priority = o.priority;
  b->newApp = o.newApp;
  b->curApp = o.curApp;
  b->state = o.state;
  b->monitorState = o.monitorState;
  b->useDHCP = o.useDHCP;
  b->timeUpdate = o.timeUpdate;
}

void EncodeHost(const SRaptHostInfo& h, qk::ByteWriter& w) {
  w.U32LE(h.hostIP);
  w.U32LE(h.hostSubnet);
  w.U32LE(h.hostGateway);
  w.I32LE(h.TMModel);
  PutText(w, h.ESSID);
  w.U32LE(h.serialNo);
  w.Bytes(h.MACAddress, sizeof h.MACAddress);
  // A zero byte goes where the padding field lies, so whatever it holds in memory never reaches
  // the store.
  for (uint8_t f : {h.noHostIP, h.noHostSubnet, h.noHostGateway, h.noESSID, h.noSerialNo}) w.U8(f);
  w.Zeros(1);
}

void DecodeHost(qk::ByteReader& r, SRaptHostInfo* h) {
  h->hostIP = r.U32LE();
  h->hostSubnet = r.U32LE();
  h->hostGateway = r.U32LE();
  h->TMModel = r.I32LE();
  GetText(r, h->ESSID);
  h->serialNo = r.U32LE();
  r.Bytes(h->MACAddress, sizeof h->MACAddress);
  for (uint8_t* f :
       {&h->noHostIP, &h->noHostSubnet, &h->noHostGateway, &h->noESSID, &h->noSerialNo})
    *f = r.U8();
  // The padding is skipped in the stream and zeroed in the struct, so no store byte ends up in it.
  r.Skip(1);
  h->padding = 0;
}

// Encodes 4+4+1+1+2 = 12 bytes, the distance from security_ at 904 to advance_ at 916 checked
// below.
void EncodeSecurity(const SRaptSecurityInfo& s, qk::ByteWriter& w) {
  w.U32LE(s.authority);
  w.U32LE(s.encrypt);
  w.U8(s.noAuthority);
  w.U8(s.noEncrypt);
  w.Zeros(2);
}

void DecodeSecurity(qk::ByteReader& r, SRaptSecurityInfo* s) {
  s->authority = r.U32LE();
  s->encrypt = r.U32LE();
  s->noAuthority = r.U8();
  s->noEncrypt = r.U8();
  r.Skip(2);
  s->padding[0] = s->padding[1] = 0;
}

// Encodes 12 bytes of 16-bit values, 8 of addresses, 7 flags, 1 zero byte and 4 for the last flag,
// 32 bytes in all, taking advance_ from 916 to the record's end at 948.
void EncodeAdvance(const SRaptAdvanceInfo& a, qk::ByteWriter& w) {
  for (uint16_t v : {a.dataTransPort, a.broadcastPort, a.systemPort, a.fileTransPort, a.retryCount,
                     a.retryInterval})
    w.U16LE(v);
  w.U32LE(a.dnsIP);
  w.U32LE(a.dnsIPSecondary);
  for (uint8_t f : {a.noDataTransPort, a.noBroadcastPort, a.noSystemPort, a.noFileTransPort,
                    a.noRetryCount, a.noRetryInterval, a.noDnsIP})
    w.U8(f);
  w.Zeros(1);
  w.U32LE(a.noDnsIPSecondary);
}

void DecodeAdvance(qk::ByteReader& r, SRaptAdvanceInfo* a) {
  for (uint16_t* v : {&a->dataTransPort, &a->broadcastPort, &a->systemPort, &a->fileTransPort,
                      &a->retryCount, &a->retryInterval})
    *v = r.U16LE();
  a->dnsIP = r.U32LE();
  a->dnsIPSecondary = r.U32LE();
  for (uint8_t* f : {&a->noDataTransPort, &a->noBroadcastPort, &a->noSystemPort,
                     &a->noFileTransPort, &a->noRetryCount, &a->noRetryInterval, &a->noDnsIP})
    *f = r.U8();
  // The padding byte lies between the one-byte flags and the 32-bit noDnsIPSecondary, so it must
  // be skipped before that read.
  r.Skip(1);
  a->padding = 0;
  a->noDnsIPSecondary = r.U32LE();
}

}  // namespace

struct RaptInfoCodec {
  static void Encode(const CRaptInfo& info, qk::ByteWriter& w) {
    EncodeBase(OldBase(info.base_), info.base_.systemVer, w);
    EncodeHost(info.host_, w);
    EncodeSecurity(info.security_, w);
    EncodeAdvance(info.advance_, w);
  }
  // `with_system_version` false reads the earlier form, which lacks it.
  static void Decode(qk::ByteReader& r, CRaptInfo* info, bool with_system_version) {
    // The reads follow Encode's order: the base part, then the system version that Encode writes
    // right after it, then host, security and advance.
    SRaptOldBaseInfo base;
    DecodeBase(r, &base);
    SetBase(base, &info->base_);
    if (with_system_version)
      GetText(r, info->base_.systemVer);
    else
      std::memset(info->base_.systemVer, 0, sizeof info->base_.systemVer);
    DecodeHost(r, &info->host_);
    DecodeSecurity(r, &info->security_);
    DecodeAdvance(r, &info->advance_);
  }
  static_assert(offsetof(CRaptInfo, host_) == 836 && offsetof(CRaptInfo, security_) == 904 &&
                offsetof(CRaptInfo, advance_) == 916);
};

// The earlier struct's parts lie 12 bytes lower than CRaptInfo's, the same 12 bytes by which
// kRaptOldInfoSize is smaller than kRaptInfoSize.
static_assert(offsetof(CRaptOldInfo, host) == 824 && offsetof(CRaptOldInfo, security) == 892 &&
              offsetof(CRaptOldInfo, advance) == 904);

void EncodeRecord(const CAPPInfo& app, uint8_t* out) {
  qk::ByteWriter w;
  AppInfoCodec::Encode(app, w);
  // out is filled by a single copy of kAppInfoSize bytes, so the encoded size must match exactly
  // and the caller's buffer must hold that many.
  assert(w.size() == kAppInfoSize);
  std::memcpy(out, w.data().data(), kAppInfoSize);
}

void DecodeRecord(const uint8_t* in, CAPPInfo* app) {
  qk::ByteReader r(in, kAppInfoSize);
  AppInfoCodec::Decode(r, app);
}

void EncodeRecord(const CRaptInfo& info, uint8_t* out) {
  qk::ByteWriter w;
  RaptInfoCodec::Encode(info, w);
  assert(w.size() == kRaptInfoSize);
  std::memcpy(out, w.data().data(), kRaptInfoSize);
}

void DecodeRecord(const uint8_t* in, CRaptInfo* info) {
  qk::ByteReader r(in, kRaptInfoSize);
  RaptInfoCodec::Decode(r, info, true);
}

void DecodeOldRecord(const uint8_t* in, CRaptInfo* info) {
  qk::ByteReader r(in, kRaptOldInfoSize);
  // The reader is limited to the 936-byte earlier form, and Decode fills the system version with
  // zeros.
  RaptInfoCodec::Decode(r, info, false);
}

// A handle is stored as 4 little-endian bytes, the size RecordSize<uint32_t>() gives.
void EncodeRecord(uint32_t hwnd, uint8_t* out) { qk::StoreU32LE(out, hwnd); }

void DecodeRecord(const uint8_t* in, uint32_t* hwnd) { *hwnd = qk::LoadU32LE(in); }
