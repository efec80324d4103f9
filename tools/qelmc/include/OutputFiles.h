// The files qelmc writes: none may be one it reads or another it writes, and
// a write that fails, also when the data are flushed, says why.
#pragma once

#include <string>
#include <vector>

namespace qelm {
namespace qelmc {

// A file and what it is to the user ("the network file", "--dot").
struct RoleFile {
    std::string role;
    std::string path;
};

// Whether two names reach the same file: the same file on disk, or the same
// place for one that does not exist yet.
bool sameFile(std::string const& a, std::string const& b);

// The first clash of an output with an input or with another output, as a
// message naming both ("--dot 'x' is the network file"); empty when there is
// none. Outputs that exist as something other than a regular file (a device
// such as /dev/null) may be named more than once.
std::string findClash(std::vector<RoleFile> const& inputs, std::vector<RoleFile> const& outputs);

// Writes `data` to `path`, replacing what was there. On failure returns false
// and sets `why` to the system's reason.
bool writeWholeFile(std::string const& path, std::string const& data, std::string& why);

} // namespace qelmc
} // namespace qelm
