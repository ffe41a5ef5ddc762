#include "shared/webui/ui/file_reply.h"

#include "shared/net/connection/send_buffer.h"

namespace vireloft {

CFileReply::~CFileReply() {
  if (open_) file_.Close();
}

bool CFileReply::Open(const char*) { return false; }

int CFileReply::Poll(CSendBuffer&) { return 0; }

}  // namespace vireloft
