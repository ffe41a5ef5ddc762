#pragma once

#include "shared/base/charset/charset_converter.h"
#include "shared/base/text/str_buf.h"
#include "shared/mail/mime/mime_part.h"

namespace vireloft {

// The concrete part class: every part that parsing or assembly creates is
// one, and the e-mail message derives from it.
class CMimeMultipart : public CMimePart {
 public:
  CMimeMultipart() = default;
  ~CMimeMultipart() override = default;

  virtual bool IsMessage() const { return false; }

  int found = 0;                          // returned by the attachment search
  CStrBuf fileName;                       // derived on first request
  CCharsetText decodedFileName;           // fileName with encoded words decoded
  CMimeMultipart* appleDouble = nullptr;  // the appledouble container, not owned
};

}  // namespace vireloft
