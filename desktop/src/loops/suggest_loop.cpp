/*
 * Flushes the suggestion outbox on a background thread, alternating each pass with a wait; a stop
 * request ends the loop through the result of either wait.
 */
#include "loops/suggest_loop.h"

#include "loops/background_thread.h"

#include <zeltocal/log.h>

#include <system_error>

namespace zeltocal_desktop_lib::lib {

void suggest_loop(std::filesystem::path data_folder, LoopEnv env, suggest::SuggestSender sender,
    std::stop_token stop)
{
    if (!env.sleeper->sleep(suggest_first_wait, stop))
        return;
    do {
        // With the error_code overload a failed check doesn't throw: it counts as no file, and the
        // next pass looks again.
        std::error_code error;
        if (std::filesystem::exists(suggest::outbox_path(data_folder), error)) {
            // The flush isn't given the stop token, so a stop requested meanwhile takes effect at
            // the next sleep.
            auto const left = suggest::flush_outbox(data_folder, sender);
            zeltocal::log::Logger("zeltocal_desktop_lib::suggest")
                .info("sugerencias: quedan " + std::to_string(left) + " por enviar");
        }
    } while (env.sleeper->sleep(suggest_period, stop));
}

std::jthread launch_suggest_loop(std::filesystem::path data_folder, LoopEnv env, suggest::SuggestSender sender)
{
    return launch_named("zeltocal-suggest",
        [data_folder = std::move(data_folder), env, sender = std::move(sender)](std::stop_token stop) {
            suggest_loop(data_folder, env, sender, std::move(stop));
        });
}

void start_suggest_loop(std::filesystem::path data_folder)
{
    keep_running(launch_suggest_loop(std::move(data_folder), {}, suggest::post));
}

} // namespace zeltocal_desktop_lib::lib
