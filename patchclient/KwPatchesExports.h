// The library's exported service functions, as other programs of the
// platform and the library's own code call them.
#pragma once

#include <string>

// Reports an event-message id for a job and a client to the job manager on
// the Mainhost (an UpdatePatches::UpdateJMStatus message, answered with an
// UpdatePatches::GenericResponse). Parameters: job id (cut to 32 bits), job
// type, event id, a number copied unchanged, client id, client name, error
// text, error code, instance ("" = the current focus), a flag copied
// unchanged. True when the Mainhost answered with error code 0. Exported
// under its bare name.
extern "C" bool fnKwUpdateDBJMStatusNew(int jobId, int jobType, int eventId, int number, int clientId,
                                        std::string clientName, std::string errorText, int errorCode,
                                        std::string instance, bool flag);
