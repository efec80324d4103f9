#include "OutputFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace qelm {
namespace qelmc {

namespace fs = std::filesystem;

namespace {

// Devices and pipes are written, not replaced: two outputs may share one.
bool replaceable(std::string const& path)
{
    std::error_code ec;
    fs::file_status const st = fs::status(path, ec);
    return !fs::exists(st) || fs::is_regular_file(st);
}

std::string reason(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

} // namespace

bool sameFile(std::string const& a, std::string const& b)
{
    std::error_code ec;
    if (fs::equivalent(a, b, ec))
        return true;
    std::error_code ea, eb;
    fs::path const pa = fs::weakly_canonical(fs::absolute(a, ea), ea);
    fs::path const pb = fs::weakly_canonical(fs::absolute(b, eb), eb);
    return !ea && !eb && pa == pb;
}

std::string findClash(std::vector<RoleFile> const& inputs, std::vector<RoleFile> const& outputs)
{
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        RoleFile const& o = outputs[i];
        // The other name is given only where it differs (a link, another spelling).
        auto const also = [&o](RoleFile const& f) { return f.path == o.path ? "" : " '" + f.path + "'"; };
        for (RoleFile const& in : inputs)
            if (sameFile(o.path, in.path))
                return o.role + " '" + o.path + "' is " + in.role + also(in);
        if (!replaceable(o.path))
            continue;
        for (std::size_t j = 0; j < i; ++j)
            if (sameFile(o.path, outputs[j].path))
                return o.role + " '" + o.path + "' is also " + outputs[j].role + also(outputs[j]);
    }
    return {};
}

bool writeWholeFile(std::string const& path, std::string const& data, std::string& why)
{
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        why = reason(errno);
        return false;
    }
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size();
    int error = ok ? 0 : errno;
    // Buffered data reach the file only here: a full disk shows at the close.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok)
        why = reason(error);
    return ok;
}

} // namespace qelmc
} // namespace qelm
