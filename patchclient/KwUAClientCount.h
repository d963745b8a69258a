// The count of clients that this update agent (remote cache) serves at the
// moment, shared by every session of the process: the push dispatcher and
// the legacy remote copy raise it for a client they take on and lower it when
// they are done with it.
//
// A client is taken on with KwReserveUAClient, one atomic compare-and-
// increment against the limit: requests that arrive together can never
// pass the limit between them. checkUACanProcessClient (a method of the
// worker object) only tests the count against the same limit.
#pragma once

#include <atomic>

class EvDebug;

// Clients served at the moment (process-wide, 0 at load).
extern std::atomic<unsigned long long> noOfClInProgForUA;

// The limit: "UpdateFlags" / "nMaxClientCntForRemoteCache", read afresh;
// 200 when the value is missing or 0. Logs the limit at level 10.
unsigned long long KwUAClientLimit(EvDebug& log);

// Raises the count by one when it is below limit (one atomic step); false,
// count unchanged, when the limit is reached. count receives the new value
// (or the value seen when refused).
bool KwReserveUAClient(unsigned long long limit, unsigned long long& count);

// Lowers the count by one (never below 0); the new value.
unsigned long long KwReleaseUAClient();
