// The process-wide record of quit requests by job id: the request handler
// records a quit for a job, and long work of every layer polls it through
// checkQuitFlagForJob (declared with the library's exports,
// common/KwPatchesExports.h).
#pragma once

// Records a quit request for a job (seen by checkQuitFlagForJob). A flag once
// set stays set while the library is loaded.
void KwSetQuitFlagForJob(unsigned long long jobId);
