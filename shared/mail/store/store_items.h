#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/io/streams.h"
#include "shared/base/text/str_buf.h"
#include "shared/mail/message/store_item.h"

namespace vireloft {

// An item made of plain text (a store's ".txt" file). Owns its text. One
// thread at a time: the holder's.
class CTextItem : public CStoreItem {
 public:
  CTextItem() { textItem = 1; }

  int GetSize() override { return text != nullptr ? text->length : 0; }
  // Appends the whole text; the maximum length is ignored.
  int WriteTo(CStream* stream, int64_t maximumLength) override;
  int ReadFrom(CStream**) override { return 0; }
  int Release() override { return 1; }
  const char* GetUid() override { return nullptr; }
  // Reads the rest of the stream (at most SpoolLimits::kMaxTextItemBytes);
  // the stream is consumed. 1, or 0 for a longer text.
  int ReadMeta(CStream** stream) override;

  std::unique_ptr<CStrBuf> text;
};

// Makes the item of an open file of a store folder: by the extension ("eml"
// imports a plain message, "txt" a text item, "qvtl" or none a spool file
// whose type is "EMAIL   "). 0 (with or without an item), -5 not an e-mail
// spool file, -7 the item cannot read the file. The stream is always
// consumed: kept by the new item or deleted.
int ItemFromFile(CStream** stream, CStoreItem** item, const char* extension, int readNow);

// The counters of a store of items: item count, byte total (an estimate) and
// the maximum with the room test. The derived store's lock guards them.
class CCountedStore : public CItemCollection {
 public:
  CCountedStore() = default;
  // Starts with the item counted in.
  explicit CCountedStore(CStoreItem* first);

  int AddItem(CStoreItem* item) override;
  int RemoveItem(CStoreItem* item) override;
  int HasRoom() override { return maxItems == -1 || itemCount < maxItems ? 1 : 0; }
  int ResetCounters() override;
  int MoveItem(CStoreItem* item, CItemCollection* destination) override;
  int GetItemCount() override { return itemCount; }
  int AddItemCount(int count) override {
    itemCount += count;
    return count;
  }
  int AddByteCount(int count) override {
    byteTotal += count;
    return count;
  }
  virtual void SetItemCount(int count) { itemCount = count; }
  virtual int SubtractItemCount(int count) {
    itemCount -= count;
    return count;
  }
  virtual void ResetCounts() {
    itemCount = 0;
    byteTotal = 0;
  }

  int64_t byteTotal = 0;
  int maxItems = 0;  // -1: no limit
  int itemCount = 0;
};

// Reads "<name>value</name>" at *cursor within length bytes: 1 read (the
// cursor then stands after the element), else 0. Flag kXmlElementEscape
// unescapes the value. ReadXmlElement also passes over other elements first
// and stores a malloc'ed copy in *value (the old one freed).
int ReadXmlElement(int length, const char** cursor, int nameLength, const char* name, char** value,
                   int flags);
int ReadXmlElementInto(int length, const char** cursor, int nameLength, const char* name, CStrBuf& out,
                       int flags);

}  // namespace vireloft
