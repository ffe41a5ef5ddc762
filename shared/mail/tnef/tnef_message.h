#pragma once

#include <memory>

#include "shared/base/text/str_buf.h"

// libytnef's property list (its header defines BYTE, WORD and DWORD as
// macros, so only the sources that call it include it).
struct MAPIProps;

namespace vireloft {

// TNEF data larger than this is not parsed.
inline constexpr long kMaxTnefBytes = 64L * 1024 * 1024;
// Attachments counted in one TNEF message.
inline constexpr int kMaxTnefAttachments = 1000;
// Decompressed RTF bodies are refused above this size.
inline constexpr long kMaxRtfBytes = 64L * 1024 * 1024;
// LZFu writes at most 8 output bytes per input byte.
inline constexpr long kMaxRtfExpansion = 8;

// A TNEF (winmail.dat) message parsed by libytnef: its attachments, subject,
// bodies, meeting data and class.
class CTnefMessage {
 public:
  enum Kind { kOther = 0, kMeeting = 1, kCancelledMeeting = 2, kNote = 3, kTask = 4 };

  CTnefMessage();
  ~CTnefMessage();
  CTnefMessage(const CTnefMessage&) = delete;
  CTnefMessage& operator=(const CTnefMessage&) = delete;

  // Each a new text, or null when the message has none.
  std::unique_ptr<CStrBuf> GetSubject();
  std::unique_ptr<CStrBuf> GetBody();
  std::unique_ptr<CStrBuf> GetLocation();
  std::unique_ptr<CStrBuf> GetAttendees();
  // The decompressed RTF body; null without one, empty when it is damaged.
  std::unique_ptr<CStrBuf> GetRtfBody();
  int GetMessageKind();

  // Attachments from the first while one has a title; computed once.
  int GetAttachmentCount();
  // 0, or -2 when index is out of range.
  int GetAttachmentName(int index, CStrBuf& name);
  long GetAttachmentSize(int index);
  const unsigned char* GetAttachmentData(int index);
  // 0 when every byte was written, -2 out of range, -3 when writing failed.
  int SaveAttachment(int index, const char* path);

 private:
  friend int TnefParse(const CStrBuf* bytes, std::unique_ptr<CTnefMessage>* message);
  struct Library;
  const void* AttachmentAt(int index);

  std::unique_ptr<Library> library_;
  int attachmentCount_ = -1;
};

// Parses TNEF bytes into a new message (*message). 0; nothing is made when
// an argument is missing, and bytes above kMaxTnefBytes give an empty message.
int TnefParse(const CStrBuf* bytes, std::unique_ptr<CTnefMessage>* message);

// The first string property with that identifier and named flag, as 8-bit
// text (UTF-16 values in the ANSI code page); null when there is none.
std::unique_ptr<CStrBuf> GetStringProperty(MAPIProps* properties, unsigned identifier, bool named);

// Decompresses a compressed RTF body (LZFu or stored MELA) into out; false
// (out empty) for a damaged or oversized one.
bool DecompressRtf(long size, const unsigned char* data, CStrBuf& out);

}  // namespace vireloft
