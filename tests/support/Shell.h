// Shell: files read whole and commands run through the shell, for the tests
// that run qelmc or FileCheck as a separate process.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

inline std::string readWholeFile(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string shellQuoted(std::string const& arg)
{
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command with both output streams going to `log`; the exit
// code, or -1 when the command did not exit normally.
inline int runLogged(std::string const& command, std::filesystem::path const& log)
{
    int const status = std::system((command + " > " + shellQuoted(log.string()) + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace test_support
