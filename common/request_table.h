#pragma once
// Request dispatch through a table of {request name, argument count, handler}:
// the unknown-name answer, the argument-count check and the rejoining of a
// last argument that holds commas are made here, once, before any handler
// runs.
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error_codes.h"
#include "common/invoke_result.h"
#include "common/protocol.h"
#include "common/string_util.h"

// No argument of the entry holds commas.
inline constexpr std::size_t kNoRejoin = std::numeric_limits<std::size_t>::max();

template <class Server>
struct RequestEntry {
    using Handler = invoke_result (Server::*)(const std::vector<std::string>& args);

    std::string_view name;                                 // compared exactly
    std::size_t min_args;                                  // fewer arguments are refused; more are passed on
    Handler handler;                                       // called with at least min_args arguments
    ErrorCode too_few = ErrorCode::ArgumentCountMismatch;  // the answer to fewer
    std::size_t rejoin_from = kNoRejoin;                   // fields from here on are one argument
};

// The entry of a declared request (common/protocol.h): its name, its count of
// required arguments and whether its last argument holds commas. too_few is
// for the few servers whose answer to fewer arguments is not
// ArgumentCountMismatch.
template <class Server, std::size_t Count, std::size_t Required, class Reply>
constexpr RequestEntry<Server> Serve(const qm_protocol::Request<Count, Required, Reply>& request,
                                     invoke_result (Server::*handler)(const std::vector<std::string>&),
                                     ErrorCode too_few = ErrorCode::ArgumentCountMismatch)
{
    const std::size_t rejoin_from = request.last_holds_commas && Count > 0 ? Count - 1 : kNoRejoin;
    return {request.name, Required, handler, too_few, rejoin_from};
}

// The result of the entry named operation: {NoSuchApi} when no entry has that
// name, the entry's too_few code when args holds fewer than its count, else
// what its handler gives, called with the fields from rejoin_from on joined
// with "," into one argument.
template <class Server>
invoke_result DispatchRequest(std::span<const RequestEntry<std::type_identity_t<Server>>> table, Server& server,
                              std::string_view operation, const std::vector<std::string>& args)
{
    for (const auto& entry : table) {
        if (entry.name != operation) continue;
        if (args.size() < entry.min_args) return make_invoke_result(entry.too_few);
        if (entry.rejoin_from == kNoRejoin || args.size() <= entry.rejoin_from + 1)
            return (server.*entry.handler)(args);
        const auto from = args.begin() + static_cast<std::ptrdiff_t>(entry.rejoin_from);
        std::vector<std::string> joined(args.begin(), from);
        joined.push_back(Join(from, args.end()));
        return (server.*entry.handler)(joined);
    }
    return make_invoke_result(ErrorCode::NoSuchApi);
}

// DispatchRequest as a reply text (the result JSON), for a RequestHandler.
template <class Server>
std::string DispatchRequestReply(std::span<const RequestEntry<std::type_identity_t<Server>>> table, Server& server,
                                 std::string_view operation, const std::vector<std::string>& args)
{
    return to_json_format_string(DispatchRequest(table, server, operation, args));
}
