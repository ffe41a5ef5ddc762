#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// A page is rendered as UTF-8 (templates, settings and story values alike)
// and written once, at the end, in the charset the output itself declares:
// the first meta tag naming a charset for HTML (ISO-8859-1 without one), the
// XML declaration for XML (UTF-8 without one). Stateless; any thread.

enum class PageTextKind { kHtml, kXml };

// Charset index of the declaration; kCharsetUnknown for a name the charset
// table does not hold.
int DeclaredPageCharset(PageTextKind kind, int length, const char* text);

// The same; *decided when no text after these length bytes could change
// the answer.
int DeclaredPageCharset(PageTextKind kind, int length, const char* text, bool* decided);

// Appends UTF-8 text to out in charset. UTF-8 is copied as it stands. Other
// charsets get the characters they hold as their bytes and the rest as
// decimal references; ISO-8859-1 HTML writes characters that have an HTML
// name by that name. Charsets without a single-byte table (double-byte ones,
// unknown names) get ASCII with references. Bytes that are not UTF-8 are
// copied unchanged: they were written in the page's own charset.
void AppendInCharset(PageTextKind kind, int charset, int length, const char* utf8, CStrBuf& out);

// The two above: utf8 appended to out in the charset it declares.
void AppendPageOutput(PageTextKind kind, const CStrBuf& utf8, CStrBuf& out);

// The delivery digest of UTF-8 text as AppendInCharset writes it, the text
// given a span at a time (spans may cut characters). It is converted in
// pieces that end before an ASCII byte, where no character is cut: the
// pieces' conversions are the whole text's.
class CWrittenDigest {
 public:
  CWrittenDigest(PageTextKind kind, int charset);
  void Add(const char* bytes, int length);
  uint64_t Finish();

 private:
  void Convert(const char* bytes, int length);

  PageTextKind kind_;
  int charset_;
  uint64_t digest_;
  CStrBuf held_, piece_;  // bytes that may start a character; a converted piece
};

// UTF-8 text converted in parts cut anywhere, each on any thread: a part's
// bytes from its first ASCII byte through its last are converted on their
// own (no character spans an ASCII byte); the bytes around each cut, which
// may be one character, when the parts are joined in order (CWrittenJoin).
struct WrittenPart {
  CStrBuf lead;  // the bytes before the first ASCII byte, as given
  CStrBuf body;  // from it through the last ASCII byte, converted
  CStrBuf tail;  // the bytes after the last ASCII byte, as given
};
void ConvertWrittenPart(PageTextKind kind, int charset, int length, const char* utf8, WrittenPart& part);

// The text as AppendInCharset writes it of parts joined in order, as
// pieces: the parts' bodies (each kept until the pieces are read) and the
// converted cuts, which the join holds.
class CWrittenJoin {
 public:
  struct Piece {
    const char* bytes;
    int length;
    CStrBuf* part;  // the part's body it is, or null for a cut
  };
  CWrittenJoin(PageTextKind kind, int charset) : kind_(kind), charset_(charset) {}
  CWrittenJoin(const CWrittenJoin&) = delete;
  CWrittenJoin& operator=(const CWrittenJoin&) = delete;
  void Add(WrittenPart& part);
  // Converts the bytes held around the last cut now, as Add of a part
  // with a body does first: for a text that follows the join's pieces
  // without being added (a digest of spans).
  void Cut() { ConvertPending(); }
  // Ends the text: the bytes after the last cut are converted.
  void Finish();
  const std::vector<Piece>& Pieces() const { return pieces_; }
  int64_t Length() const { return length_; }

 private:
  void Take(const char* bytes, int length, CStrBuf* part);
  void ConvertPending();

  PageTextKind kind_;
  int charset_;
  CStrBuf pending_;           // the bytes around the current cut, as given
  std::deque<CStrBuf> cuts_;  // converted
  std::vector<Piece> pieces_;
  int64_t length_ = 0;
};

// MIME name of the charset a written HTML page is in, for its mail.
const char* PageMailCharset(int length, const char* page);

}  // namespace vireloft
