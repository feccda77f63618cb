/*
 * Encodes and checks the Name-IP datagrams laid out in the header. The server parses a request
 * with ParseNIRequest, then either vets a registration with CheckRegistration or builds a reply
 * with BuildQueryAnswer, which looks names up through the caller's NILookup callbacks. Clients
 * build requests with BuildNIDatagram.
 */
#include "addrkeeper/ni_datagram.h"

#include <cstring>

#include "platform/byte_fields.h"
#include "platform/codepage.h"

namespace addrkeeper {

bool CheckSignature(const uint8_t* bytes, std::size_t size) {
  return size >= 4 && std::memcmp(bytes, "MLSC", 4) == 0;
}

uint32_t GetU32BE(const uint8_t* p) { return qk::LoadU32BE(p); }
void PutU32BE(uint8_t* p, uint32_t v) { qk::StoreU32BE(p, v); }

std::vector<uint8_t> BuildNIDatagram(uint16_t command, const IPv4& address, const std::string& name) {
  qk::ByteWriter w;
  w.Bytes("MLSC", 4);
  // The payload counts the 12 header bytes after offset 8 plus the name, so a 5-byte name gives
  // 17.
  w.U32BE(uint32_t(12 + name.size()));
  w.U16BE(command);
  w.U16BE(0);
  w.Bytes(address.data(), 4);
  w.U32BE(uint32_t(name.size()));
  w.Bytes(name);
  return w.Take();
}

int ParseNIRequest(const uint8_t* data, std::size_t size, NIRequest* out) {
  // The signature is checked before the length, so a short datagram with a wrong signature reports
  // kNIBadSignature.
  if (!CheckSignature(data, size)) return kNIBadSignature;
  if (size < kNIHeaderSize) return kNIBadLength;
  qk::ByteReader r(data, size);
  r.Skip(4);
  uint64_t payload = r.U32BE();
  out->command = r.U16BE();
  out->second = r.U16BE();
  r.Bytes(out->address.data(), 4);
  uint64_t n = r.U32BE();
  // n is read as 64 bits so that 20 + n cannot wrap; the declared payload and the bytes actually
  // received must both agree with n.
  if (payload != 12 + n || kNIHeaderSize + n > size) return kNIBadLength;
  out->name.assign(reinterpret_cast<const char*>(data) + kNIHeaderSize, std::size_t(n));
  return kNIOk;
}

bool IsStorableName(const std::string& cp932) {
  for (unsigned char c : cp932)
    if (c < 0x20 || c == 0x7F) return false;
  return qk::cp::Cp932ToUtf8(cp932).has_value();
}

int CheckRegistration(const uint8_t* data, std::size_t size, NIRequest* out) {
  int rc = ParseNIRequest(data, size, out);
  if (rc != kNIOk) return rc;
  if (out->name.empty() || out->name.size() > kNIMaxNameLength) return kNIBadLength;
  if (out->command != NICMD_REGISTER) return kNIBadCommand;
  // Names the XML file could not hold are refused before any answer.
  if (!IsStorableName(out->name)) return kNIBadLength;
  return kNIOk;
}

int BuildQueryAnswer(const uint8_t* data, std::size_t size, const NILookup& lookup,
                     std::vector<uint8_t>* answer) {
  NIRequest req;
  int rc = ParseNIRequest(data, size, &req);
  if (rc != kNIOk) return rc;
  const bool has_address = req.address != IPv4{};
  const bool has_name = !req.name.empty();
  // The answer starts as an echo of the whole request, including any trailing bytes.
  answer->assign(data, data + size);
  if (!has_name && has_address) {
    if (req.command != NICMD_NAME_OF_IP) return kNIBadCommand;
    std::string name;
    if (lookup.name_of_ip(req.address, &name) && name.size() <= kNIMaxNameLength) {
      // The payload length stays as received; clients read offset 16.
      answer->resize(kNIHeaderSize + name.size());
      PutU32BE(answer->data() + 16, uint32_t(name.size()));
      std::memcpy(answer->data() + kNIHeaderSize, name.data(), name.size());
    }
    return kNIOk;
  }
  if (has_name && !has_address) {
    if (req.command != NICMD_IP_OF_NAME) return kNINotIpOfName;
    IPv4 found{};
    // An unknown name is answered with 0.0.0.0.
    if (!lookup.ip_of_name(req.name, &found)) found = IPv4{};
    std::memcpy(answer->data() + 12, found.data(), 4);
    return kNIOk;
  }
  return kNINeitherOrBoth;
}

}  // namespace addrkeeper
