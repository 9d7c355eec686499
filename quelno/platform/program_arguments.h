#pragma once
// The program's command line as UTF-8, as every path in the program is. On
// Windows main() gets its arguments in the ANSI code page, which cannot hold
// most names; elsewhere they are passed on as they are.

#include <string>
#include <vector>

namespace quelno::platform {

class program_arguments {
public:
    program_arguments(int argc, char** argv);
    program_arguments(const program_arguments&) = delete;
    program_arguments& operator=(const program_arguments&) = delete;

    int argc() const noexcept { return static_cast<int>(m_text.size()); }
    // argv-shaped, ending with a null pointer; valid while this object lives.
    char** argv() noexcept { return m_pointers.data(); }

private:
    void point_at_text() {
        for (std::string& argument : m_text)
            m_pointers.push_back(argument.data());
        m_pointers.push_back(nullptr);
    }

    std::vector<std::string> m_text;
    std::vector<char*> m_pointers;
};

}  // namespace quelno::platform
