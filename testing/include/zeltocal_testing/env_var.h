#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <stdlib.h>

namespace zeltocal_testing {

// Sets (or, with nullptr, clears) an environment variable for one scope and puts the old value back.
// Programs the test starts meanwhile inherit it.
class EnvVar {
public:
    EnvVar(char const* name, char const* value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    EnvVar(EnvVar const&) = delete;
    EnvVar& operator=(EnvVar const&) = delete;

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

} // namespace zeltocal_testing
