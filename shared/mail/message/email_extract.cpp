#include <algorithm>
#include <memory>

#include "shared/mail/message/email_message.h"
#include "shared/mail/spool/spool_file.h"

namespace vireloft {

namespace {

// The embedded text is copied in pieces of this size.
constexpr int kExtractPieceBytes = 65536;

}  // namespace

int ExtractMessage(CMimePart& part, CItemCollection* store, const char* fileName, CEmailMessage** out) {
  if (store == nullptr || out == nullptr || fileName == nullptr || *fileName == '\0')
    return kExtractMissingArgument;
  if (!part.IsRfc822()) return kExtractNotMessage;
  std::unique_ptr<CStream> stream(store->CreateItem("EMAIL   ", fileName));
  if (stream == nullptr) return kExtractNoItem;
  // A stream dropped before the save takes its temporary file with it.
  for (int64_t offset = 0;; offset += kExtractPieceBytes) {
    auto piece = part.GetBody(offset, kExtractPieceBytes);
    if (piece == nullptr || piece->length <= 0) {
      if (offset == 0) return kExtractUnreadable;
      break;
    }
    int skip = 0;
    if (offset == 0) {
      while (skip < piece->length && (piece->data[skip] == '\r' || piece->data[skip] == '\n')) ++skip;
    }
    if (skip < piece->length && stream->Write(piece->length - skip, piece->data + skip) != 0)
      return kExtractNoItem;
    if (piece->length < kExtractPieceBytes) break;
  }
  auto message = std::make_unique<CEmailMessage>();
  message->SetUid(fileName);
  if (message->AttachItemStream(stream.release()) != kEmailOk) return kExtractNoItem;
  // The durable step: the whole item is written beside its name, synced and
  // renamed into place; the message then reads the item's own file.
  if (message->Save() != kStoreOk) return kExtractNoItem;
  CStream* reopened = store->OpenItem(fileName);
  if (reopened == nullptr || message->ReadFrom(&reopened) == 0) {
    delete reopened;
    store->DeleteItem(fileName);
    return kExtractNoItem;
  }
  delete reopened;
  message->SetModified(1);
  *out = message.release();
  return kExtractOk;
}

}  // namespace vireloft
