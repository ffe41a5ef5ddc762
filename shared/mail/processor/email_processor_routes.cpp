// The route statistics of the user database; none answer yet (-10).
#include "shared/mail/processor/email_processor.h"

namespace vireloft {

int CEmailProcessor::RecordRoute(const char*, const char*, int64_t, int) { return -10; }
int CEmailProcessor::ClearRouteFlags(const char*, const char*, int) { return -10; }
int CEmailProcessor::ListRouteRecipients(int, CStringList*) { return -10; }
void CEmailProcessor::CommitRoutes() {}

}  // namespace vireloft
