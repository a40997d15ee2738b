#pragma once
// The task-name rule of the library and the daemon.
#include <cstddef>
#include <string_view>

// Longest task name the daemon creates; the name is part of several endpoint
// paths.
inline constexpr std::size_t kMaxTaskNameLength = 32;

// Not empty and none of , \ / : * ? " < > |. The library checks every task
// name so before it sends a request.
bool IsValidTaskName(std::string_view name);

// A valid name that the daemon can also serve: at most kMaxTaskNameLength
// bytes, a valid endpoint name (no "{", "}", "..", control characters) and
// room for the task's data endpoints in the data folder.
bool IsCreatableTaskName(std::string_view name);
