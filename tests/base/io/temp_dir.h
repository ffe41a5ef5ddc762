#pragma once

// The temporary-folder helpers now live with the other test utilities.
#include "tests/testutil/temp_dir.h"
