/*
 * Runs a compiled graph on the user's files through the reference executor and reports what came
 * out. runCompiledGraph maps the model's order of inputs and outputs onto the graph's with
 * modelOrder. It builds each input with loadInput (BMP or raw bytes, ending in the graph's
 * N,C,H,W) and shifts int8 inputs by 128, then runs the executor. For each output it undoes the
 * shift and the layout and writes the file. It then either ranks a single vector output with
 * printTopValues or lists every output. Failures map to separate codes: a wrong file count or an
 * unwritable output gives 1, an unusable input or labels file 2, an executor error 8.
 */
#include "RunCommand.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "OutputFiles.h"
#include "ReferenceExecutor.h"
#include "RunInputs.h"

namespace qelm {
namespace qelmc {

namespace {

using NN::Feature::Shape;
using QELM::Reference::Arithmetic;
using QELM::Reference::Tensor;

constexpr std::size_t kTopCount = 5;
constexpr std::size_t kMaxLabelBytes = std::size_t(1) << 26;

Shape featureShape(NPU::Graph::View const& graph, NPU::Graph::Data::ID const& id)
{
    struct ShapeOf : NPU::Graph::Data::Visitor {
        Shape shape;
        void visit(NPU::Graph::Data::FeatureNode const& node) override { shape = node.shape(); }
        void visit(NPU::Graph::Data::ChannelSlicedFeatureNode const& node) override
        {
            shape = node.base()->shape();
            shape.s1 = node.length();
        }
    } shapeOf;
    graph.getDataNode(id).accept(shapeOf);
    return shapeOf.shape;
}

// Widening the first factor makes every product 64-bit, so large extents do not wrap at 32 bits.
uint64_t valueCount(Shape const& s) { return uint64_t(s.s0) * s.s1 * s.s2 * s.s3; }

// Extents as the user's files have them.
std::string modelShapeText(Shape const& s, bool nhwc)
{
    auto const text = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return "[" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + ", " +
               std::to_string(d) + "]";
    };
    // The graph's extents are N,C,H,W; for N,H,W,C files they print in the order s0, s2, s3, s1:
    // graph 1,3,224,224 shows as [1, 224, 224, 3].
    return nhwc ? text(s.s0, s.s2, s.s3, s.s1) : text(s.s0, s.s1, s.s2, s.s3);
}

bool hasBmpExtension(std::string const& path)
{
    // The last four characters decide, in any case ("X.BMP" counts); the file's content is not
    // looked at.
    if (path.size() < 4)
        return false;
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".bmp";
}

// One input in the graph's N,C,H,W order. `what` names the input for messages.
std::vector<uint8_t> loadInput(std::string const& path, Shape const& shape, bool nhwc, std::string const& what,
                               Arithmetic arithmetic)
{
    if (hasBmpExtension(path)) {
        // Pixels 0..255 are no int8 codes at any fractional length.
        if (arithmetic == Arithmetic::FixedPoint8)
            throw InputError(path + ": a BMP image gives uint8 pixels; on the fixed-point path " + what +
                             " takes int8 codes at its fractional length: give a raw file of one signed byte per "
                             "value");
        if (shape.s1 != 3)
            throw InputError(path + ": a BMP image gives 3 channels; " + what + " has " + std::to_string(shape.s1));
        if (shape.s0 != 1)
            throw InputError(path + ": a BMP image is one picture; " + what + " takes a batch of " +
                             std::to_string(shape.s0));
        // A BMP always decodes to H,W,C, so it is converted to N,C,H,W whatever `nhwc` says; the
        // width is s3 and the height s2.
        return nhwcToNchw(readBmpTensor(path, shape.s3, shape.s2), shape);
    }
    uint64_t const expected = valueCount(shape);
    auto const wrongSize = [&](uint64_t size) {
        return InputError(path + ": " + std::to_string(size) + " bytes; " + what + " takes " +
                          std::to_string(expected) + " (one byte per value)");
    };
    // A regular file's size is known before anything is read.
    std::error_code ec;
    // The size check runs first only when file_size succeeds. For a pipe or device the error is
    // ignored, and readFileBytes, capped at the expected count, refuses it or the count check
    // below catches a short read. For example, a 1,3,224,224 input wants 150528 bytes, so a
    // 150000-byte file is refused.
    uint64_t const size = std::filesystem::file_size(path, ec);
    if (!ec && size != expected)
        throw wrongSize(size);
    std::vector<uint8_t> bytes = readFileBytes(path, std::size_t(expected));
    if (bytes.size() != expected)
        throw wrongSize(bytes.size());
    // A raw file is already in the model's layout, so only N,H,W,C needs converting.
    return nhwc ? nhwcToNchw(bytes, shape) : bytes;
}

std::vector<std::string> readLabels(std::string const& path)
{
    std::vector<uint8_t> const bytes = readFileBytes(path, kMaxLabelBytes);
    std::vector<std::string> labels;
    std::string line;
    // Drops one '\r' per line, so CRLF files give the same labels. Empty lines in the middle stay
    // as empty labels to keep indices aligned. A final line without '\n' still counts, and a
    // trailing '\n' adds no empty label.
    auto const endLine = [&labels, &line] {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        labels.push_back(line);
        line.clear();
    };
    for (uint8_t b : bytes) {
        if (b == '\n')
            endLine();
        else
            line += char(b);
    }
    if (!line.empty())
        endLine();
    return labels;
}

void printTopValues(std::ostream& out, std::string const& name, Tensor const& result,
                    std::vector<std::string> const& labels, bool signedCodes)
{
    // The caller passes only N,C,1,1 outputs, so image n's C values start at n * count.
    std::size_t const count = result.shape.s1;
    for (uint32_t n = 0; n < result.shape.s0; ++n) {
        out << "output '" << name << "'";
        if (result.shape.s0 > 1)
            out << ", image " << n;
        out << ": top " << std::min(kTopCount, count) << " of " << count << "\n";
        out << "rank  index  value" << (labels.empty() ? "" : "  label") << "\n";
        std::size_t rank = 1;
        for (RankedValue const& r : topValues(result.values.data() + n * count, count, kTopCount, signedCodes)) {
            out << std::setw(4) << rank++ << std::setw(7) << r.index << std::setw(7) << r.value;
            if (r.index < labels.size())
                out << "  " << labels[r.index];
            out << "\n";
        }
    }
}

} // namespace

std::vector<std::size_t> modelOrder(std::vector<std::string> const& graphNames, std::size_t count,
                                    std::vector<std::string> const& order)
{
    std::vector<std::size_t> positions;
    // Each listed name takes the first still-unplaced graph edge with that name, so repeated names
    // fill successive edges, and unknown names are skipped. The unplaced edges follow in graph
    // order, so the result holds each index below `count` exactly once. Example: graph names {a,
    // b, c} and order {c, x, a} give {2, 0, 1}.
    std::vector<bool> placed(count, false);
    for (std::string const& name : order)
        for (std::size_t i = 0; i < count && i < graphNames.size(); ++i)
            if (!placed[i] && graphNames[i] == name) {
                placed[i] = true;
                positions.push_back(i);
                break;
            }
    for (std::size_t i = 0; i < count; ++i)
        if (!placed[i])
            positions.push_back(i);
    return positions;
}

int runCompiledGraph(CommandLine const& cl, QELM::NNGraphCgObject const& graph, bool nhwc,
                     std::vector<std::string> const& int8Tensors, EdgeOrder const& order, std::ostream& out,
                     std::ostream& err)
{
    auto const int8 = [&int8Tensors](std::string const& name) {
        return std::find(int8Tensors.begin(), int8Tensors.end(), name) != int8Tensors.end();
    };
    auto const inputName = [&graph](std::size_t i) {
        return i < graph.inputNames().size() ? graph.inputNames()[i] : std::string();
    };
    auto const outputName = [&graph](std::size_t j) {
        return j < graph.outputNames().size() ? graph.outputNames()[j] : std::string();
    };
    // Input kind 1 compiles the quantised path, every other kind the
    // fixed-point one: the bytes in and out are uint8 or int8 codes.
    Arithmetic const arithmetic =
        QELM::Reference::arithmeticForInputKind(QELM::CompileOptions::GetInstance().inputKind);
    std::size_t const numInputs = graph.numInput();
    // Files and messages follow the model; the executor takes the graph's order.
    std::vector<std::size_t> const inputAt = modelOrder(graph.inputNames(), numInputs, order.inputs);
    std::vector<std::size_t> const outputAt = modelOrder(graph.outputNames(), graph.numOutput(), order.outputs);
    std::vector<Shape> shapes;
    std::vector<std::string> what;
    for (std::size_t k = 0; k < numInputs; ++k) {
        // `shapes` and `what` are indexed by the model's position k; inputAt[k] is the graph's
        // index for that input.
        shapes.push_back(featureShape(graph, graph.getInputID(unsigned(inputAt[k]))));
        what.push_back("input " + std::to_string(k) + " '" + inputName(inputAt[k]) + "' " +
                       modelShapeText(shapes.back(), nhwc));
    }
    // The file count is checked before any file is opened, and the message lists the inputs in the
    // order the files must follow.
    if (cl.runInputs.size() != numInputs) {
        err << "qelmc: --run got " << cl.runInputs.size() << " input file" << (cl.runInputs.size() == 1 ? "" : "s")
            << "; the network takes " << numInputs << ", in this order:";
        for (auto const& w : what)
            err << "\n  " << w;
        err << "\n";
        return kRunUsageError;
    }

    std::vector<Tensor> inputs(numInputs);
    std::vector<std::string> labels;
    try {
        for (std::size_t k = 0; k < numInputs; ++k) {
            // Tensors sit at graph positions, so the executor receives the graph's order while
            // file k still feeds the model's k-th input.
            Tensor& input = inputs[inputAt[k]];
            input = {shapes[k], loadInput(cl.runInputs[k], shapes[k], nhwc, what[k], arithmetic)};
            // An int8 code c runs as c + 128; a BMP's pixels pass as they are (pixel p is code p − 128).
            if (int8(inputName(inputAt[k])) && !hasBmpExtension(cl.runInputs[k]))
                for (uint8_t& v : input.values)
                    v ^= 0x80u;
        }
        if (!cl.labels.empty())
            labels = readLabels(cl.labels);
    } catch (InputError const& e) {
        err << "qelmc: " << e.what() << "\n";
        return kRunInputRefused;
    }

    // The executor checks the whole graph before it runs anything.
    std::vector<Tensor> results;
    std::vector<std::vector<uint8_t>> files;
    try {
        QELM::Reference::Executor const executor(graph, arithmetic);
        std::vector<Tensor> byGraph = executor.run(inputs);
        // Checked before outputAt indexes byGraph, since that index stays below numOutput.
        if (byGraph.size() != graph.numOutput())
            throw std::runtime_error("it returned " + std::to_string(byGraph.size()) + " outputs for " +
                                     std::to_string(graph.numOutput()));
        for (std::size_t k = 0; k < byGraph.size(); ++k) {
            // `results` and `files` are in the model's order, so PREFIX<k> and output k name the
            // model's k-th output.
            results.push_back(std::move(byGraph[outputAt[k]]));
            // Back to the model's int8 codes: − 128.
            if (int8(outputName(outputAt[k])))
                for (uint8_t& v : results[k].values)
                    v ^= 0x80u;
            Tensor const& r = results[k];
            files.push_back(nhwc ? nchwToNhwc(r.values, r.shape) : r.values);
        }
    } catch (std::exception const& e) {
        err << "qelmc: the reference executor cannot run the compiled graph: " << e.what() << "\n";
        return kRunExecutorFailed;
    }

    // Files are written only after the whole run succeeded. The first write that fails returns 1,
    // and the files written before it stay on disk.
    for (std::size_t k = 0; k < files.size() && !cl.runOut.empty(); ++k) {
        std::string const path = runOutputPath(cl.runOut, k);
        std::string why;
        if (!writeWholeFile(path, std::string(files[k].begin(), files[k].end()), why)) {
            err << "qelmc: cannot write '" << path << "': " << why << "\n";
            return kRunUsageError;
        }
    }

    // Ranking needs exactly one output with H and W of 1. A wrong label count only warns, and
    // indices past the list print without a label. After the shift back, int8 outputs hold two's
    // complement codes, so they rank as signed, like every fixed-point output.
    if (results.size() == 1 && results[0].shape.s2 == 1 && results[0].shape.s3 == 1) {
        Shape const& first = results[0].shape;
        // An empty file is the shortest list of labels.
        if (!cl.labels.empty() && labels.size() != first.s1)
            err << "qelmc: " << cl.labels << " has " << labels.size() << " labels; the output has " << first.s1
                << " values\n";
        printTopValues(out, outputName(outputAt[0]), results.front(), labels,
                       arithmetic == Arithmetic::FixedPoint8 || int8(outputName(outputAt[0])));
        return 0;
    }
    // Nothing to rank: say what came out and where it went.
    if (!cl.labels.empty())
        err << "qelmc: --labels is used only for a single output of N x C x 1 x 1 values\n";
    for (std::size_t k = 0; k < results.size(); ++k) {
        out << "output " << k << " '" << outputName(outputAt[k]) << "' " << modelShapeText(results[k].shape, nhwc);
        if (!cl.runOut.empty())
            out << " -> " << runOutputPath(cl.runOut, k);
        out << "\n";
    }
    return 0;
}

// No separator is added: prefix "out/r" and k 0 give "out/r0.bin".
std::string runOutputPath(std::string const& prefix, std::size_t k) { return prefix + std::to_string(k) + ".bin"; }

} // namespace qelmc
} // namespace qelm
