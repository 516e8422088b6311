#pragma once

// The background sender of queued suggestions: a flush of the outbox 20 seconds after start, then one
// 1,800 seconds after each pass.

#include "loops/sleeper.h"
#include "update/suggest.h"

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

namespace zeltocal_desktop_lib::lib {

inline constexpr std::chrono::milliseconds suggest_first_wait { 20'000 };
inline constexpr std::chrono::milliseconds suggest_period { 1'800'000 };

// The loop body. Each pass, when the outbox file exists, flushes it with `sender` and logs
// "sugerencias: quedan {n} por enviar" (information, target zeltocal_desktop_lib::suggest); with no
// file it does nothing. Returns only when `stop` is requested.
void suggest_loop(std::filesystem::path data_folder, LoopEnv env, suggest::SuggestSender sender,
    std::stop_token stop);

// Runs the body on its own thread ("zeltocal-suggest"), joined when the handle goes; for tests.
std::jthread launch_suggest_loop(std::filesystem::path data_folder, LoopEnv env, suggest::SuggestSender sender);
// Runs it for the life of the process on the real clock, posting with suggest::post.
void start_suggest_loop(std::filesystem::path data_folder);

} // namespace zeltocal_desktop_lib::lib
