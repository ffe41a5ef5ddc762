/*
 * Feeds a file into the send buffer one chunk per poll and closes it once a read brings nothing,
 * or on destruction if still open.
 */
#include "shared/webui/ui/file_reply.h"

#include "shared/net/connection/send_buffer.h"

namespace vireloft {

CFileReply::~CFileReply() {
  if (open_) file_.Close();
}

bool CFileReply::Open(const char* path) {
  open_ = file_.OpenPath(path, OpenRead);
  return open_;
}

int CFileReply::Poll(CSendBuffer& buffer) {
  if (!open_) return 0;
  const int read = file_.ReadAppend(CDiskFile::kMaxTransfer, &buffer);
  if (read > 0) return 1;
  file_.Close();
  open_ = false;
  return 0;
}

}  // namespace vireloft
