#pragma once
// Request dispatch through a table of {request name, argument count, handler}:
// the unknown-name answer and the argument-count check are made here, once,
// before any handler runs.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error_codes.h"
#include "common/invoke_result.h"
#include "common/protocol.h"

template <class Server>
struct RequestEntry {
    using Handler = invoke_result (Server::*)(const std::vector<std::string>& args);

    std::string_view name;                                 // compared exactly
    std::size_t min_args;                                  // fewer arguments are refused; more are passed on
    Handler handler;                                       // called with at least min_args arguments
    ErrorCode too_few = ErrorCode::ArgumentCountMismatch;  // the answer to fewer
};

// The entry of a declared request (common/protocol.h): its name and its
// count of required arguments.
template <class Server, std::size_t Count, std::size_t Required, class Reply>
constexpr RequestEntry<Server> Serve(const qm_protocol::Request<Count, Required, Reply>& request,
                                     invoke_result (Server::*handler)(const std::vector<std::string>&),
                                     ErrorCode too_few = ErrorCode::ArgumentCountMismatch)
{
    return {request.name, Required, handler, too_few};
}

// The result of the entry named operation: {NoSuchApi} when no entry has that
// name, the entry's too_few code when args holds fewer than its count, else
// what its handler gives.
template <class Server>
invoke_result DispatchRequest(std::span<const RequestEntry<std::type_identity_t<Server>>> table, Server& server,
                              std::string_view operation, const std::vector<std::string>& args)
{
    for (const auto& entry : table) {
        if (entry.name != operation) continue;
        if (args.size() < entry.min_args) return make_invoke_result(entry.too_few);
        return (server.*entry.handler)(args);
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
