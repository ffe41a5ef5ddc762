// The processor's calls into the user database's route statistics.
#include "shared/base/containers/string_list.h"
#include "shared/mail/processor/email_processor.h"
#include "shared/mail/users/user_database.h"

namespace vireloft {

// Returns -10 while no user database is set; otherwise the result is whatever the database's own
// RecordRoute gives.
int CEmailProcessor::RecordRoute(const char* sender, const char* recipient, int64_t size, int flags) {
  return userDatabase_ != nullptr ? userDatabase_->RecordRoute(sender, recipient, size, flags) : -10;
}

// Hands flags on to SetRoute as they are; -10 again means that no user database is set.
int CEmailProcessor::ClearRouteFlags(const char* sender, const char* recipient, int flags) {
  return userDatabase_ != nullptr ? userDatabase_->SetRoute(sender, recipient, flags) : -10;
}

int CEmailProcessor::ListRouteRecipients(int flags, CStringList* recipients) {
  return userDatabase_ != nullptr ? userDatabase_->ListRoutes(flags, nullptr, recipients) : -10;
}

// Does nothing while no user database is set, so callers need no check.
void CEmailProcessor::CommitRoutes() {
  if (userDatabase_ != nullptr) userDatabase_->CommitBatch();
}

}  // namespace vireloft
