#pragma once

#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CEmailMessage;
class CEmailStore;
class CStream;

// The e-mail store calls maintenance needs, kept in their own unit: the
// store's result codes share names with the block store's.
namespace folder_store {

// A store on folder with the given display name, no index; null on failure.
CEmailStore* OpenStore(const char* name, const char* folder);
void CloseStore(CEmailStore* store);
// The stored message named name, or null.
CEmailMessage* FindMessage(CEmailStore* store, const char* name);
// A new item named name holding text, read back as a message; null on failure.
CEmailMessage* CreateMessage(CEmailStore* store, const char* name, const CStrBuf& text);
// 0 once the message is saved into the store.
int SaveMessage(CEmailStore* store, CEmailMessage* message);
// A new e-mail item named name, open for writing; null on failure.
CStream* CreateItem(CEmailStore* store, const char* name);
// The message read from a written item (the stream is taken); null on failure.
CEmailMessage* ReadItem(CStream* stream, const char* name);
// Deletes the item named name (its message object deleted first); 0 on
// success.
int DeleteItem(CEmailStore* store, const char* name);

}  // namespace folder_store
}  // namespace vireloft
