/*
 * Wraps the e-mail store calls used by folder export and repair, so that callers deal in plain
 * pointers and simple results. CreateItem opens a stream, the caller writes the text, and ReadItem
 * turns that stream into a message; CreateMessage runs these three steps in one call.
 */
#include "shared/mail/folder/folder_store_bridge.h"

#include <memory>

#include "shared/mail/message/email_message.h"
#include "shared/mail/store/email_store.h"

namespace vireloft::folder_store {

CEmailStore* OpenStore(const char* name, const char* folder) {
  auto store = std::make_unique<CEmailStore>(name, 0);
  // When setup fails, the unique_ptr deletes the half-made store on return.
  if (store->Setup(name, folder, 0) != 0) return nullptr;
  return store.release();
}

void CloseStore(CEmailStore* store) { delete store; }

CEmailMessage* FindMessage(CEmailStore* store, const char* name) {
  if (store == nullptr || name == nullptr) return nullptr;
  CStoreItem* item = store->Items().LoadItem(name);
  if (item == nullptr) return nullptr;
  if (auto* message = dynamic_cast<CEmailMessage*>(item)) return message;
  // An item of another type is deleted here, as no caller will receive it.
  delete item;
  return nullptr;
}

CEmailMessage* CreateMessage(CEmailStore* store, const char* name, const CStrBuf& text) {
  CStream* stream = CreateItem(store, name);
  if (stream == nullptr) return nullptr;
  if (text.length > 0 && stream->Write(text.length, text.data) != 0) {
    delete stream;
    return nullptr;
  }
  return ReadItem(stream, name);
}

CStream* CreateItem(CEmailStore* store, const char* name) {
  if (store == nullptr || name == nullptr) return nullptr;
  return store->Items().CreateItem("EMAIL   ", name);
}

CEmailMessage* ReadItem(CStream* stream, const char* name) {
  if (stream == nullptr || name == nullptr) {
    // The stream is taken even when name is null, so a caller must not delete it after this call.
    delete stream;
    return nullptr;
  }
  auto message = std::make_unique<CEmailMessage>();
  message->SetUid(name);
  if (message->AttachItemStream(stream) < 0) return nullptr;
  return message.release();
}

int DeleteItem(CEmailStore* store, const char* name) {
  if (store == nullptr || name == nullptr) return -1;
  return store->DeleteItem(name);
}

int SaveMessage(CEmailStore* store, CEmailMessage* message) {
  if (store == nullptr || message == nullptr) return -1;
  return store->AddEmail(message);
}

}  // namespace vireloft::folder_store
