/*
 * Resets a query before its store searches, so a run without a store leaves no old results.
 */
#include "shared/webui/filestore/file_query.h"

#include "shared/webui/filestore/file_store.h"

namespace vireloft {

int CFileQuery::Run() {
  counter = 0;
  results.clear();
  if (store == nullptr) return kFileStoreNoSource;
  return store->Search(this);
}

}  // namespace vireloft
