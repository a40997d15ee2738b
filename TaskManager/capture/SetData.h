// Analog output of one output task on one device: a PULL socket per channel
// on "QmDaqTaskDac,{task},{device},{channel},{key}" gathers the values; as
// soon as every channel holds some, the common count is converted and written
// through a cyclic device buffer, and one result JSON is pushed on
// "QmDaqTaskResultDac,{task},{device},{key}" per write. The key belongs to
// this output alone (common/output_write.h); without one the names end
// before it.
//
// A numbered block (common/output_write.h) waits for the blocks of the same
// write on the other channels and is written only with them; a write that
// some channel passed without it can never be whole and is dropped.
//
// Use, from one thread: constructor, prepare, start; the destructor stops.
#pragma once

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TaskManager/capture/IioAccess.h"
#include "TaskManager/capture/PendingValues.h"
#include "iio/iiopp.h"

class SetData {
public:
    // channel -> (multiplier, divisor)
    using ScaleMap = capture_iio::ScaleMap;

    // Reads "AoutResolution" and the AOUT scales; makes the own ZeroMQ
    // context. Throws iiopp::error or zmq::error_t.
    SetData(const std::string& task_name, const std::string& device_name, const std::string& uri,
            const std::string& channel_text, std::shared_ptr<iiopp::Context> context, unsigned dac_index,
            std::string key = std::string());
    ~SetData();
    SetData(const SetData&) = delete;
    SetData& operator=(const SetData&) = delete;

    // Checks the names, channels and scales, connects the PULL sockets and
    // picks the writer. Throws std::logic_error ("resolution is too big, ...",
    // a name that cannot be part of an endpoint), std::runtime_error (a
    // channel the output device lacks or cannot carry, a channel without a
    // valid scale) or zmq::error_t.
    void prepare();
    // Starts the thread; one already running is stopped first.
    void start();
    const std::string& key() const { return key_; }

    static ScaleMap GetAOUTScaleValues(const std::shared_ptr<iiopp::Context>& context, unsigned dac_index,
                                       const std::vector<std::string>& channels);

private:
    struct numbered_block {
        std::uint64_t number = 0;
        std::vector<double> values;
    };
    struct channel_input {
        std::string channel;
        std::shared_ptr<zmq::socket_t> pull;
        qm_capture::PendingValues pending;
        std::deque<numbered_block> blocks;  // numbered writes not yet whole, oldest first
        std::optional<iiopp::Channel> output;
        double multiplier = 1.0;
        double divisor = 1.0;
    };
    using Writer = void (SetData::*)(std::uint64_t);

    void process(std::stop_token stop);
    template <unsigned W>
    void run_set_data(std::uint64_t n);
    template <unsigned W>
    std::size_t convert_channel_data(std::size_t i, std::uint8_t* first, std::uint64_t n, std::size_t step);
    void drop_pending(std::uint64_t n);
    // Takes one message of input i without waiting; the error text of a
    // malformed one (dropped).
    std::optional<std::string> receive(channel_input& in);
    // Moves the oldest write that every channel holds into pending, dropping
    // older writes a channel passed; false when no write is whole yet.
    bool take_write_set();

    std::string task_name_;
    std::string device_name_;
    std::string uri_;
    std::string channel_text_;
    std::vector<std::string> channels_;
    std::shared_ptr<iiopp::Context> context_;
    unsigned dac_index_ = 0;
    std::string key_;
    std::optional<iiopp::Device> dac_;
    long long aout_resolution_ = 0;
    ScaleMap scales_;
    std::unique_ptr<zmq::context_t> zmq_context_;
    std::vector<channel_input> inputs_;
    std::string result_endpoint_;
    std::jthread thread_;
    Writer writer_ = nullptr;
    // The number of the write in progress, sent back with its result.
    std::optional<std::uint64_t> write_number_;
    std::uint64_t dropped_writes_ = 0;
};
