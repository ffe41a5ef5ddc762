#pragma once
// Shared by the MIME tests, the dump helper, the fuzz targets and the
// benchmark: a stored tree over a memory stream, a full walk and a full write.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/io/streams.h"
#include "shared/mail/mime/mime_multipart.h"

namespace vireloft::mimetest {

// A memory stream that counts the bytes it hands out through windows.
class CCountingStream : public CMemoryStream {
 public:
  explicit CCountingStream(const CStrBuf& text) : CMemoryStream(text) {}
  int ReadChunk(int count, const CStrBuf** window) override {
    int rc = CMemoryStream::ReadChunk(count, window);
    bytesRead += Window().length;
    largestRead = std::max<int64_t>(largestRead, Window().length);
    ++reads;
    return rc;
  }
  int64_t bytesRead = 0;
  int64_t reads = 0;
  int64_t largestRead = 0;
};

// The message sits one byte into its stream, as a message sits behind the
// header of its spool file, so that its tree counts as stored.
constexpr int64_t kLead = 1;

struct StoredTree {
  std::unique_ptr<CCountingStream> stream;
  std::unique_ptr<CMimeMultipart> root;
};

inline StoredTree MakeStoredTree(const std::string& message) {
  StoredTree tree;
  std::string text = "\n" + message;
  tree.stream = std::make_unique<CCountingStream>(CStrBuf(int(text.size()), text.data()));
  tree.root = std::make_unique<CMimeMultipart>();
  tree.root->SetSourceRange(tree.stream.get(), kLead, int64_t(message.size()));
  return tree;
}

// Parses every part (messages included) and locates every body.
inline int WalkAll(CMimePart* root) {
  int parts = 1;
  root->GetBodyLength();
  for (CMimePart* p = root->FirstDescendant(true); p != nullptr; p = root->NextDescendant(p, true)) {
    p->GetBodyLength();
    ++parts;
  }
  return parts;
}

// The whole text of the tree; *failed (may be null) tells a short read.
inline std::string WriteAll(CMimePart* root, bool* failed = nullptr) {
  root->ResetWriter();
  CStrBuf out;
  int rc;
  while ((rc = root->WriteNextChunk(nullptr, out)) > 0) {
  }
  if (failed != nullptr) *failed = rc < 0;
  return std::string(out.c_str(), size_t(out.length));
}

}  // namespace vireloft::mimetest
