#pragma once

#include <memory>

#include "shared/base/io/files.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/connection/deferred_reply.h"

namespace vireloft {

// The body of a download, read from its file after the head went out: up to
// 65,535 bytes per poll. Owned by the send buffer that carries it.
// Main-loop thread only.
class CFileReply : public CDeferredReply {
 public:
  CFileReply() = default;
  ~CFileReply() override;

  // Opens the file for reading; false when it cannot be opened.
  bool Open(const char* path);
  int Poll(CSendBuffer& buffer) override;
  int IsComplete() override { return 1; }

 private:
  CDiskFile file_;
  bool open_ = false;
};

// Appends a download's file name for a Content-Disposition value: quotes,
// backslashes and control bytes dropped, each run of blanks, TAB, CR and LF
// as one blank, ".zip" added to a zipped entry's name that lacks it.
void AppendDownloadName(CStrBuf& out, const char* name, const char* contentType);

}  // namespace vireloft
