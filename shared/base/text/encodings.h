#pragma once

namespace vireloft {

// Byte-level encodings written into mail, XML, HTML, URLs and scripts. The
// output is byte-exact: peers and stored files see line lengths, padding and
// the case of hexadecimal digits. Blocks handed out come from malloc/calloc
// and are released by the receiver with free. Decoders that work in place
// write a NUL behind the new length, so their buffer holds length + 1 bytes.
// No function reports errors: invalid input passes through. All reentrant.

// Base64, standard alphabet with '=' padding. Input is taken in lines of 51
// bytes (68 characters); with lineBreaks every line ends with CR LF. *out is
// a zero-filled block of 4 * length + 1024 bytes. Returns the text length.
int Base64Encode(const char* bytes, int length, char** out, bool lineBreaks);
// Decodes a C string; bytes outside the alphabet are skipped, a group with
// '=' ends the decoding, a trailing incomplete group is ignored. *consumed
// (may be null) receives the offset just after the last complete group.
// *out is a zero-filled block; returns the number of bytes decoded.
int Base64DecodeEx(const char* text, char** out, int* consumed);
int Base64Decode(const char* text, char** out);
// 0-63 for the alphabet, -1 for '=', -2 for anything else.
int Base64CharValue(char c);

// Percent encoding of every byte but 'A'-'Z', 'a'-'z' and '0'-'9' (blank as
// "%20"). The flag has no effect. Returns a malloc'ed C string.
char* UrlEncode(int length, const char* bytes, int flag);
// In place; "%XY" with two hexadecimal digits becomes the byte, any other '%'
// stays, '+' becomes a blank when plusAsSpace. Returns the new length.
int UrlDecode(char* text, bool plusAsSpace);
int UrlDecodeN(int length, char* bytes, bool plusAsSpace);
// Byte value of two hexadecimal digits; -1 when either is not one.
int HexPairValue(char high, char low);

// Quoted-printable (RFC 2045) of a C string that ends with LF. Lines end with
// CR LF; no encoded line, its soft-break '=' included, is longer than
// lineLength, which is at most 76. CR is dropped. *out is a malloc'ed C
// string; null or "" stores null. Returns the output length.
int QuotedPrintableEncode(const char* text, char** out, int lineLength);
// In place. "=XY" becomes the byte ("0-9A-F"; lower-case digits only
// without keepCase), "=" CR LF is a soft break; any other '=' is dropped.
int QuotedPrintableDecode(int length, char* bytes, bool keepCase);

// Named Latin-1 entities (agrave ... thorn) become the byte at their index in
// the caller's 64-byte table; "&#N" becomes the low byte of N. In place;
// returns the new length.
constexpr int kLatin1EntityCount = 64;
int DecodeLatin1Entities(int length, char* text, const unsigned char* targetTable);

// The reference at text[0] ('&') of at most avail bytes as AppendEncoded
// mode 2 decodes it: "&lt;" "&gt;" "&amp;" "&apos;" "&quot;", or "&#N" with an
// optional ';' for the low byte of N. Returns its length, with the byte in
// *byte; 0 when the '&' stays.
int DecodeXmlReference(const char* text, int avail, char* byte);

// Encloses a text that holds CR, LF, TAB, '"' or '\' in double quotes with
// backslash escapes; *text (malloc'ed) may be replaced by a new block.
// Returns the new length.
int QuoteEscape(int length, char** text);
// Reverses QuoteEscape for a text enclosed in double quotes; in place.
int UnquoteEscape(int length, char* text);

// A malloc'ed copy (block of 2 * length + 4 bytes, size in *capacityOut) in
// which every LF not preceded by CR gets one. Returns the output length.
int ExpandLfToCrLf(int length, const char* text, int* capacityOut, char** out);

}  // namespace vireloft
