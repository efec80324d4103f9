// The peer runtime's counterpart of our import + compile, for the side-by-side
// benchmarks: Arm NN's TFLite parser builds a network from the file and
// armnn::Optimize assigns every layer to the CpuRef backend. Only the peer
// targets include this header; CMake builds them when it finds the Debian
// packages and passes QELM_PEER_BACKEND_DIR, where CpuRef's plugin lies.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <armnn/ArmNN.hpp>
#include <armnnTfLiteParser/ITfLiteParser.hpp>

namespace peer {

inline char const* const kBackend = "CpuRef";

// Debian ships CpuRef as a dynamic backend (a plugin); the runtime is given
// the directory CMake found it in rather than relying on the library's
// built-in search path. Fills `error` when the runtime came up without
// CpuRef: every Optimize would fail.
inline armnn::IRuntimePtr createRuntime(std::string& error)
{
    armnn::ConfigureLogging(true, false, armnn::LogSeverity::Warning);
    armnn::IRuntime::CreationOptions options;
    options.m_DynamicBackendsPath = QELM_PEER_BACKEND_DIR;
    armnn::IRuntimePtr runtime = armnn::IRuntime::Create(options);
    if (runtime->GetDeviceSpec().GetSupportedBackends().count(kBackend) == 0)
        error = std::string("the runtime did not load the ") + kBackend + " backend from " + QELM_PEER_BACKEND_DIR;
    return runtime;
}

struct Compiled {
    armnn::INetworkPtr network{nullptr, &armnn::INetwork::Destroy};
    armnn::IOptimizedNetworkPtr optimised{nullptr, &armnn::IOptimizedNetwork::Destroy};
    std::string error;  // empty when `optimised` holds the result
};

// Parse `path` and optimise it for CpuRef. Failures come back as text, never
// as an exception, so that a benchmark reports them beside the model.
inline Compiled parseAndOptimise(armnnTfLiteParser::ITfLiteParser& parser, armnn::IRuntime const& runtime,
                                 std::string const& path)
{
    Compiled out;
    try {
        out.network = parser.CreateNetworkFromBinaryFile(path.c_str());
        std::vector<std::string> messages;
        out.optimised = armnn::Optimize(*out.network, {kBackend}, runtime.GetDeviceSpec(), armnn::OptimizerOptions(),
                                        armnn::Optional<std::vector<std::string>&>(messages));
        if (!out.optimised) {
            out.error = "Optimize returned no network";
            for (auto const& m : messages)
                out.error += "; " + m;
        }
    } catch (std::exception const& e) {
        out.error = e.what();
    }
    return out;
}

} // namespace peer
