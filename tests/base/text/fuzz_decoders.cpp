// Fuzz target for the text decoders: base64, URL, quoted-printable, XML and
// HTML escapes, Latin-1 entities, quoting and encoded words. Besides running
// each decoder over the input, it checks that encoding and decoding give the
// input back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/text/encodings.h"
#include "shared/base/text/search.h"
#include "shared/base/text/str_buf.h"

using namespace vireloft;

namespace {

// A copy of the input with room for the terminator the in-place decoders write.
std::vector<char> Copy(const uint8_t* data, size_t size) {
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  return buf;
}

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const int n = int(size);
  std::string text(bytes, size);  // as a C string it ends at the first NUL

  // Base64: decoding anything, and encoding then decoding the input.
  char* out = nullptr;
  int consumed = 0;
  int m = Base64DecodeEx(text.c_str(), &out, &consumed);
  Require(m >= 0 && consumed <= int(std::strlen(text.c_str())));
  std::free(out);
  for (bool lineBreaks : {false, true}) {
    char* encoded = nullptr;
    Base64Encode(bytes, n, &encoded, lineBreaks);
    m = Base64Decode(encoded, &out);
    Require(m == n && std::memcmp(out, bytes, size) == 0);
    std::free(encoded);
    std::free(out);
  }

  // URL: decoding in place, and encoding then decoding.
  for (bool plus : {false, true}) {
    std::vector<char> buf = Copy(data, size);
    Require(UrlDecodeN(n, buf.data(), plus) <= n);
  }
  char* url = UrlEncode(n, bytes, 0);
  m = UrlDecode(url, false);
  Require(m == n && std::memcmp(url, bytes, size) == 0);
  std::free(url);

  // Quoted-printable: decoding in place, and encoding then decoding a text
  // (CR is dropped and line ends become CR LF).
  for (bool keepCase : {false, true}) {
    std::vector<char> buf = Copy(data, size);
    Require(QuotedPrintableDecode(n, buf.data(), keepCase) <= n);
  }
  {
    CStrBuf qp(text.c_str());
    std::string expected;
    for (char c : std::string(qp.c_str())) {
      if (c == '\r') continue;
      if (c == '\n') expected += '\r';
      expected += c;
    }
    expected += "\r\n";
    qp.ToQuotedPrintable(80);
    for (const char* line = qp.c_str(); *line != '\0';) {
      const char* end = std::strstr(line, "\r\n");
      Require(end != nullptr && end - line <= 76);
      line = end + 2;
    }
    m = QuotedPrintableDecode(qp.length, qp.data, false);
    Require(std::string(qp.data, size_t(m)) == expected);
  }

  // XML and HTML escapes, including the UTF-8 modes, over the counted bytes.
  for (int mode = 1; mode <= 6; ++mode) {
    CStrBuf s;
    s.AppendEncoded(n, bytes, mode);
  }
  {
    CStrBuf xml;
    xml.AppendEncoded(n, bytes, 1);
    CStrBuf back;
    back.AppendEncoded(xml.length, xml.data, 2);
    // Mode 1 keeps every byte from 32 to 126 and writes the others as numbers,
    // so mode 2 gets the text back where no control byte became a blank.
    bool controls = false;
    for (size_t i = 0; i < size; ++i) {
      unsigned char c = data[i];
      controls |= c < 32 && c != '\t' && c != '\n' && c != '\r';
    }
    if (!controls) Require(back.length == n && (size == 0 || std::memcmp(back.data, bytes, size) == 0));
  }

  // Latin-1 entities and quoting, in place.
  {
    unsigned char table[kLatin1EntityCount];
    for (int i = 0; i < kLatin1EntityCount; ++i) table[i] = uint8_t(0xC0 + i);
    std::vector<char> buf = Copy(data, size);
    Require(DecodeLatin1Entities(n, buf.data(), table) <= n);
    buf = Copy(data, size);
    Require(UnquoteEscape(n, buf.data()) <= n);
  }
  {
    CStrBuf s(n, bytes);
    s.Quote();
    if (s.length > 0 && s.length != n) {
      s.Unquote();
      Require(s.length == n && std::memcmp(s.data, bytes, size) == 0);
    }
  }

  // Encoded words, in place: never longer than the input.
  {
    CStrBuf s(n, bytes);
    CStrBuf charset;
    s.DecodeEncodedWords(&charset);
    Require(s.length <= n && s.data[s.length] == '\0');
  }

  FindHeaderEnd(bytes, n);
  return 0;
}
