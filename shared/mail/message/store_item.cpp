/*
 * Supplies the default behaviour of store items and collections: an item frees its own file name
 * and its spool calls answer 0 until overridden, while removal from a collection fetches an item
 * through the subclass, detaches it and hands it to the caller.
 */
#include "shared/mail/message/store_item.h"

#include <cstdlib>
#include <cstring>

#include "shared/base/time/date.h"

namespace vireloft {

CStoreItem::~CStoreItem() { std::free(fileName); }

int CStoreItem::WriteTo(CStream*, int64_t) { return 0; }

int CStoreItem::ReadFrom(CStream**) { return 0; }

int CStoreItem::ReadMeta(CStream**) { return 0; }

void CStoreItem::SetFileName(const char* path) {
  // The old name is freed before path is copied, so path must not point into it.
  std::free(fileName);
  fileName = path != nullptr ? strdup(path) : nullptr;
}

CItemCollection::CItemCollection() : changeTime(CachedTime()) {}

CStoreItem* CItemCollection::RemoveFirst(int load) {
  // The change time moves even when there is no item to remove.
  changeTime = CachedTime();
  CStoreItem* item = FirstItem(load);
  if (item != nullptr) RemoveItem(item);
  return item;
}

CStoreItem* CItemCollection::RemoveNext(int load) {
  changeTime = CachedTime();
  CStoreItem* item = NextItem(load);
  if (item != nullptr) RemoveItem(item);
  return item;
}

}  // namespace vireloft
