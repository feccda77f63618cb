#include "platform/xml_cp932.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

#include <libxml/encoding.h>
#include <libxml/xmlsave.h>

#include "platform/file_io.h"

namespace qk::xml {
namespace {

// One converter per thread and direction: CP932 keeps no shift state, so a
// descriptor can be reused after a reset.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // libxml2's conversion contract: *outlen and *inlen come back as the bytes
  // produced and consumed; 0 done, -1 out of room, -2 a byte sequence that
  // cannot be converted, -3 an incomplete sequence at the end.
  int Run(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
    if (cd_ == reinterpret_cast<iconv_t>(-1) || !out || !outlen || !inlen) return -2;
    if (!in) {
      *outlen = 0;
      *inlen = 0;
      return 0;
    }
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* ip = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    char* op = reinterpret_cast<char*>(out);
    std::size_t il = std::size_t(*inlen), ol = std::size_t(*outlen);
    std::size_t r = ::iconv(cd_, &ip, &il, &op, &ol);
    int err = errno;
    *inlen -= int(il);
    *outlen -= int(ol);
    if (il != 0 || r == static_cast<std::size_t>(-1)) {
      if (err == EILSEQ) return -2;
      if (err == E2BIG) return -1;
      return -3;
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

int Cp932ToUtf8(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
  thread_local Converter c("UTF-8", "CP932");
  return c.Run(out, outlen, in, inlen);
}

int Utf8ToCp932(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
  thread_local Converter c("CP932", "UTF-8");
  return c.Run(out, outlen, in, inlen);
}

int WriteToString(void* ctx, const char* buf, int len) {
  static_cast<std::string*>(ctx)->append(buf, std::size_t(len));
  return len;
}

}  // namespace

void EnsureCp932Handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // Registered handlers are looked up before libxml2's own iconv path,
    // which would take plain SHIFT_JIS.
    xmlNewCharEncodingHandler("Shift_JIS", Cp932ToUtf8, Utf8ToCp932);
  });
}

int SafeParseOptions() { return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING; }

DocPtr ReadFile(const std::string& path) {
  EnsureCp932Handler();
  return DocPtr(xmlReadFile(path.c_str(), nullptr, SafeParseOptions()));
}

DocPtr ReadMemory(std::string_view bytes) {
  EnsureCp932Handler();
  return DocPtr(xmlReadMemory(bytes.data(), int(bytes.size()), nullptr, nullptr, SafeParseOptions()));
}

std::optional<std::string> SaveToString(xmlDoc* doc, const char* encoding) {
  EnsureCp932Handler();
  if (!doc) return std::nullopt;
  std::string out;
  xmlSaveCtxtPtr ctxt = xmlSaveToIO(WriteToString, nullptr, &out, encoding, 0);
  if (!ctxt) return std::nullopt;
  long r = xmlSaveDoc(ctxt, doc);
  int closed = xmlSaveClose(ctxt);
  if (r < 0 || closed < 0) return std::nullopt;
  return out;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  return fileio::WriteFileAtomic(path, bytes, mode);
}

bool SaveFile(xmlDoc* doc, const std::string& path, const char* encoding) {
  auto bytes = SaveToString(doc, encoding);
  return bytes && WriteFileAtomic(path, *bytes);
}

}  // namespace qk::xml
