// Status of a job as the platform's job manager records it.
//
// The values belong to the job manager; the library passes them through
// (1 is the status a job starts with; 2, 3 and 4 are the failure statuses
// that download reporters record).
#pragma once

#include <cstdint>

typedef int32_t KWJobStatus;
