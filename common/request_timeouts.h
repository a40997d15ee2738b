#pragma once
// The waits along one request, derived from the client's: each hop gives up
// a margin before the one waiting on it, so that its own time-out answer
// reaches a caller that still listens.
//
//   client -> configuration proxy -> part's attribute server
//   client -> task server, whose waits on device task tables and
//             configuration proxies for one request fit in its budget

// How long a client (the library, the daemon's window, the tools) waits for
// the answer to a request.
inline constexpr int kDefaultRequestTimeoutMs = 5000;
// The library's "QmDaqAddDevice" waits for a whole probe (two 4 s deadlines).
inline constexpr int kAddDeviceRequestTimeoutMs = 12000;

// What a hop leaves its caller to receive its answer.
inline constexpr int kRequestHopMarginMs = 500;
// The configuration proxy's wait for a part's attribute server.
inline constexpr int kConfigForwardTimeoutMs = kDefaultRequestTimeoutMs - kRequestHopMarginMs;
// What the task server may spend waiting on devices for one request.
inline constexpr int kTaskRequestBudgetMs = kConfigForwardTimeoutMs - kRequestHopMarginMs;

static_assert(kDefaultRequestTimeoutMs > kConfigForwardTimeoutMs && kConfigForwardTimeoutMs > kTaskRequestBudgetMs &&
                  kTaskRequestBudgetMs > 0,
              "each hop gives up before the one waiting on it");
