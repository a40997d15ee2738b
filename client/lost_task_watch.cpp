// The lost-task watch: what became of a task of this library that went
// quiet or was refused, asked of the daemon and kept as the task's verdict.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/api_invoker.h"
#include "client/daemon_launcher.h"
#include "common/error_codes.h"
#include "common/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// This is true when any entry is on the given device.
bool NamesDevice(const std::vector<TaskChannelEntry>& entries, const std::string& device)
{
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.device == device; });
}

}  // namespace

// Tasks are collected under the shared maps lock and checked after it is released, so maps_mutex_
// and watch_mutex_ are never held together here. A task with both a data queue and outputs on the
// device is checked on both sides.
void ApiInvoker::OnDeviceOffline(const std::string& device)
{
    // The list alone does not tell why (a daemon that ends drops its devices
    // too): the tasks that use the device ask the daemon at their next wait.
    std::vector<std::pair<std::string, bool>> sides;
    {
        std::shared_lock lock(maps_mutex_);
        for (auto& [task, slot] : task_data_queues_)
            if (auto queue = slot->handle.load(); queue && NamesDevice(queue->Entries(), device))
                sides.emplace_back(task, false);
        for (auto& [task, slot] : task_output_channels_)
            if (auto outputs = slot->handle.load(); outputs && NamesDevice(outputs->entries, device))
                sides.emplace_back(task, true);
    }
    const auto now = Clock::now();
    for (const auto& [task, output] : sides)
        CheckSoon(task, output, now);
}

// This backdates the quiet start to at least one interval ago and clears next_check, so the side's
// next CheckTaskGone asks the daemon at once. A quiet start that is already older is left alone. A
// task without a watch is ignored.
void ApiInvoker::CheckSoon(const std::string& task, bool output, Clock::time_point now)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find(task);
    if (it == watches_.end()) return;
    auto& quiet = it->second.sides[output ? 1 : 0].quiet_since;
    if (!quiet || *quiet > now - kTaskCheckInterval) quiet = now - kTaskCheckInterval;
    it->second.next_check = {};
}
void ApiInvoker::WatchTask(const std::string& task, bool output, const void* instance)
{
    // A daemon lock is recorded only for an invoker on the data folder's endpoints, and only if a
    // daemon runs when the watch starts. CheckTaskGone relies on it to tell an ended daemon.
    const bool locked = of_data_folder_ && qm_launcher::DaemonRunning();
    std::lock_guard lock(watch_mutex_);
    TaskWatch& watch = watches_[task];
    watch.daemon_locked = locked;
    // The side restarts empty for the new instance. A verdict already set for the task is kept.
    watch.sides[output ? 1 : 0] = TaskWatch::Side{instance, std::nullopt, std::nullopt};
    watch.next_check = {};
}

void ApiInvoker::Unwatch(const std::string& task, bool output, const void* instance)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find(task);
    if (it == watches_.end()) return;
    auto& side = it->second.sides[output ? 1 : 0];
    // Only the instance that owns the side may clear it, so a newer instance that took over the
    // side is not undone.
    if (side.instance == instance) side = TaskWatch::Side{};
}

std::optional<invoke_result> ApiInvoker::Verdict(const std::string& task)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find(task);
    return it == watches_.end() ? std::nullopt : it->second.verdict;
}

// The caller must hold watch_mutex_. A null return with verdict set means the task already has a
// verdict. A null return with verdict empty means another instance owns the side.
ApiInvoker::TaskWatch::Side* ApiInvoker::OwnSide(const std::string& task, bool output, const void* instance,
                                                 std::optional<invoke_result>& verdict)
{
    const auto it = watches_.find(task);
    if (it == watches_.end()) return nullptr;
    verdict = it->second.verdict;
    if (verdict) return nullptr;
    auto& side = it->second.sides[output ? 1 : 0];
    return side.instance == instance ? &side : nullptr;
}

std::optional<invoke_result> ApiInvoker::KnownLoss(const std::string& task, bool output, const void* instance,
                                                   bool data)
{
    std::lock_guard lock(watch_mutex_);
    std::optional<invoke_result> verdict;
    auto* side = OwnSide(task, output, instance, verdict);
    if (!side) return verdict;
    // Data arriving ends the quiet period, so the check interval starts over at the next silence.
    if (data) side->quiet_since.reset();
    return side->stopped;
}

std::optional<invoke_result> ApiInvoker::NoteQuiet(const std::string& task, bool output, const void* instance,
                                                   Clock::time_point since)
{
    std::lock_guard lock(watch_mutex_);
    std::optional<invoke_result> verdict;
    auto* side = OwnSide(task, output, instance, verdict);
    if (!side) return verdict;
    // Only the start of the silence is kept, so repeated calls do not push the check back.
    if (!side->quiet_since) side->quiet_since = since;
    return side->stopped;
}

Clock::time_point ApiInvoker::CheckDue(const std::string& task, bool output, const void* instance,
                                       Clock::time_point since)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find(task);
    if (it == watches_.end() || it->second.verdict) return Clock::time_point::max();
    const auto& side = it->second.sides[output ? 1 : 0];
    if (side.instance != instance || side.stopped) return Clock::time_point::max();
    // With a quiet start t and interval I, the check is due at t+I, unless next_check from an
    // earlier check is later.
    return std::max(side.quiet_since.value_or(since) + kTaskCheckInterval, it->second.next_check);
}

// Only failures that can mean a lost task are explained. Refusals and device timeouts ask the
// daemon, while a task-server timeout or an ended daemon only consults the lock check. Every other
// code is returned unchanged.
invoke_result ApiInvoker::ExplainFailure(const std::string& task, const invoke_result& failure, const CallTime& time,
                                         bool device)
{
    std::optional<CheckCause> cause;
    switch (static_cast<ErrorCode>(failure.code)) {
    case ErrorCode::TaskNotFound:
    case ErrorCode::TaskNotOwned:
    case ErrorCode::DeviceOffline:
        cause = CheckCause::Refused;
        break;
    case ErrorCode::RequestTimeout:
    case ErrorCode::ZmqError:
        // The task server may answer where the device did not.
        cause = device ? CheckCause::Refused : CheckCause::NoAnswer;
        break;
    case ErrorCode::DaemonEnded:
    case ErrorCode::DaemonNotStarted:
        // The daemon that ran the task is gone; whether one ran it says why.
        cause = CheckCause::NoAnswer;
        break;
    default:
        break;
    }
    if (!cause) return failure;
    // This retries only for device failures the daemon did answer, sleeping at most 100 ms each
    // time, until the call's time runs out.
    for (;;) {
        bool answered = false;
        if (auto verdict = CheckTaskGone(task, *cause, time, false, nullptr, {}, &answered)) return *verdict;
        // A daemon that runs the task may not have ended it yet: the call's
        // time is there to learn why.
        if (!device || !answered || time.Over()) return failure;
        std::this_thread::sleep_for(std::min<Clock::duration>(time.end - Clock::now(), std::chrono::milliseconds(100)));
    }
}

void ApiInvoker::SetVerdict(const std::string& task, const invoke_result& verdict)
{
    {
        std::lock_guard lock(watch_mutex_);
        const auto it = watches_.find(task);
        // The first verdict wins, and later ones are dropped.
        if (it == watches_.end() || it->second.verdict) return;
        it->second.verdict = verdict;
    }
    // Nothing more is received for the task; what came before stays readable.
    if (auto queue = QueueOf(task)) queue->Close();
}

namespace {

invoke_result DaemonEnded(const std::string& task)
{
    return {Code(ErrorCode::TaskNotFound), qm_protocol::TaskGoneText(task, qm_protocol::task_gone::kDaemonEnded)};
}

}  // namespace

// A Quiet check runs at most once per interval per task: it needs an interval of silence and a
// passed next_check. The request runs outside watch_mutex_. The status requestor is created lazily
// under that lock and then reused.
std::optional<invoke_result> ApiInvoker::CheckTaskGone(const std::string& task, CheckCause cause, const CallTime& time,
                                                       bool output, const void* instance, Clock::time_point since,
                                                       bool* answered)
{
    bool lock_check = false;
    {
        std::lock_guard lock(watch_mutex_);
        const auto it = watches_.find(task);
        // Only a task this invoker created has a watch.
        if (it == watches_.end()) return std::nullopt;
        TaskWatch& watch = it->second;
        if (watch.verdict) return watch.verdict;
        if (cause == CheckCause::Quiet) {
            auto& side = watch.sides[output ? 1 : 0];
            if (side.instance != instance) return std::nullopt;
            if (side.stopped) return side.stopped;
            if (!side.quiet_since) side.quiet_since = since;
            const auto now = Clock::now();
            if (now - *side.quiet_since < kTaskCheckInterval || now < watch.next_check) return std::nullopt;
            watch.next_check = now + kTaskCheckInterval;
        }
        // The daemon lock is read while still under the watch lock.
        lock_check = watch.daemon_locked;
        if (!status_requestor_)
            status_requestor_ = std::make_unique<ZmqRequestor>(task_requestor_.Endpoint(), "task state request",
                                                               context_, kTaskCheckTimeoutMs);
    }
    std::optional<invoke_result> verdict;
    // A daemon holds the data folder's lock while it runs.
    if (lock_check && !qm_launcher::DaemonRunning()) {
        verdict = DaemonEnded(task);
    } else if (cause != CheckCause::NoAnswer) {
        const invoke_result state = status_requestor_->DoRequestWithin(
            qm_protocol::kGetTaskState.Text(task, ::getpid()), time.RequestMs(kTaskCheckTimeoutMs));
        if (answered) *answered = state.code >= 0;
        if (state.code >= 0) {
            // A stop is recorded on this side only, not as the task's verdict, so the other side
            // of the task keeps running.
            if (cause == CheckCause::Quiet && state.message == qm_protocol::kTaskStopped) {
                const invoke_result stopped{
                    Code(ErrorCode::TaskNotStarted),
                    "task \"" + task + "\" is not running in the daemon any more: it was stopped there."};
                std::lock_guard lock(watch_mutex_);
                if (const auto it = watches_.find(task); it != watches_.end()) {
                    auto& side = it->second.sides[output ? 1 : 0];
                    if (side.instance == instance) side.stopped = stopped;
                }
                return stopped;
            }
        } else if (state.code == Code(ErrorCode::TaskNotOwned)) {
            // This daemon never ran the task: the one that did has ended.
            verdict = DaemonEnded(task);
        } else if (state.code == Code(ErrorCode::TaskNotFound) || state.code == Code(ErrorCode::DeviceOffline)) {
            // The daemon's word on why it ended the task.
            verdict = state;
        }
        // No answer says nothing: the next check asks again.
    }
    // The stored verdict is returned, not the local one, because another thread's verdict may have
    // been set first.
    if (!verdict) return std::nullopt;
    SetVerdict(task, *verdict);
    return Verdict(task);
}
