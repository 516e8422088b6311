#include "shell/shell.h"

#include <atomic>

namespace zeltocal_desktop_lib::shell {

// The one answer of a call. Whoever answers first wins; the last copy dropped without an answer
// answers "sin respuesta", so the page's promise always settles.
struct Responder::State {
    explicit State(AnswerHandler on_answer)
        : handler(std::move(on_answer))
    {
    }
    ~State()
    {
        if (!answered.exchange(true) && handler)
            handler(Outcome::Rejected, "sin respuesta");
    }
    State(State const&) = delete;
    State& operator=(State const&) = delete;

    void answer(Outcome outcome, std::string text)
    {
        if (answered.exchange(true))
            return;
        if (handler)
            handler(outcome, std::move(text));
    }

    AnswerHandler const handler;
    std::atomic<bool> answered { false };
};

Responder::Responder(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

Responder Responder::to_handler(AnswerHandler handler)
{
    return Responder(std::make_shared<State>(std::move(handler)));
}

void Responder::resolve(std::string json) const
{
    if (m_state)
        m_state->answer(Outcome::Resolved, std::move(json));
}

void Responder::reject(std::string error_text) const
{
    if (m_state)
        m_state->answer(Outcome::Rejected, std::move(error_text));
}

bool Responder::answered() const
{
    return m_state && m_state->answered.load();
}

} // namespace zeltocal_desktop_lib::shell
