// qelmc as users run it: exit codes and messages for bad input, flags,
// verbosity. Each case runs the built binary on a file written here.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BmpFixture.h"
#include "NetworkFile.h"
#include "RunInputs.h"
#include "SharedData.h"
#include "Shell.h"
#include "TfliteWriter.h"

using namespace test_support;
using namespace qelmc_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// code is the exit status when the process exited, else -1; crashed marks a death by signal, seen
// directly or through the shell's 128-plus status; out and err are the captured streams.
struct Outcome {
    int code = -1;
    bool crashed = false;
    std::string out;
    std::string err;
};

class QelmcTest : public ::testing::Test {
protected:
    // A run that outlasts `seconds` is stopped and reported as exit 124.
    Outcome run(std::vector<std::string> const& args, int seconds = 600)
    {
        // Every piece goes through shellQuoted because std::system hands the line to a shell; with
        // -k 5, timeout sends a kill five seconds after its first signal if the binary is still
        // running.
        std::string cmd = "timeout -k 5 " + std::to_string(seconds) + " " + shellQuoted(QELMC_PATH);
        for (auto const& a : args)
            cmd += " " + shellQuoted(a);
        // Both streams land in fixed files inside the test's folder, so each run replaces the last
        // capture and an Outcome must be taken before the next run.
        auto const out = dir.path() / "stdout";
        auto const err = dir.path() / "stderr";
        cmd += " >" + shellQuoted(out.string()) + " 2>" + shellQuoted(err.string());
        // std::system returns a wait status, decoded below with the WIF macros.
        int const status = std::system(cmd.c_str());
        Outcome o;
        // The shell reports a child killed by a signal as 128 + signal.
        o.crashed = !WIFEXITED(status) || WEXITSTATUS(status) >= 128;
        // timeout's own 124 for a stopped run is an ordinary exit below 128, so it shows up here
        // as the code and not as a crash.
        o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = readWholeFile(out);
        o.err = readWholeFile(err);
        return o;
    }

    // Indents with two spaces and returns the path that dir.write gives; pass a different name to
    // keep two networks side by side.
    std::string writeNetwork(json const& net, std::string const& name = "net.json")
    {
        return dir.write(name, net.dump(2));
    }

    // One temporary folder for each test, which holds the fixtures, the captured streams and any
    // outputs.
    TempDir dir;
};

// message is matched as a substring of the single error line, so it may leave out the parts of the
// path that vary.
struct BadInput {
    char const* what;
    std::function<std::string(TempDir const&)> file;  // writes the fixture, returns its path
    char const* message;
};

// Each call of the returned writer applies change to a fresh tinyNetwork, so no case sees another
// case's edits.
std::function<std::string(TempDir const&)> changed(std::function<void(json&)> change)
{
    return [change](TempDir const& d) {
        json net = tinyNetwork();
        change(net);
        return d.write("net.json", net.dump(2));
    };
}

TEST_F(QelmcTest, BadInputGetsOneMessageAndExitCode2)
{
    std::vector<BadInput> const cases = {
        {"malformed JSON",
         [](TempDir const& d) {
             return d.write("net.json", "{\n  \"format\": \"qelm-network\",\n  \"version\": 1,\n  \"layers\": [\n"
                                        "    {\"name\": \"a\",}\n  ]\n}\n");
         },
         "malformed JSON: parse error at line 5, column 18: syntax error"},
        {"unknown layer field", changed([](json& n) { layerNamed(n, "conv1")["stride"] = {1, 1, 1, 1}; }),
         "layer 'conv1': unknown field 'stride' for a Convolution layer"},
        {"duplicate layer name", changed([](json& n) { layerNamed(n, "pool1")["name"] = "conv1"; }),
         "layer 'conv1': the name is used by layers #2 and #3"},
        {"two producers of a blob", changed([](json& n) { layerNamed(n, "pool1")["outputs"] = {"conv1"}; }),
         "layer 'pool1': blob 'conv1' is also produced by layer 'conv1'"},
        {"blob nobody produces", changed([](json& n) { layerNamed(n, "conv2")["inputs"] = {"pool9"}; }),
         "layer 'conv2': input blob 'pool9' is produced by no layer"},
        {"cycle", changed([](json& n) { layerNamed(n, "conv1")["inputs"] = {"conv2"}; }),
         "layers that cannot be ordered (a cycle): conv1, pool1, conv2"},
        {"shape of 3 entries", changed([](json& n) { layerNamed(n, "input")["shapes"]["input"] = {1, 8, 8}; }),
         "layer 'input': shape of blob 'input' has 3 entries; a shape has 2 or 4"},
        {"weights shape of 3 entries",
         changed([](json& n) { layerNamed(n, "conv2")["weights"]["shape"] = {8, 4, 9}; }),
         "layer 'conv2': 'weights.shape' has 3 entries; it needs 4"},
        {"weight count", changed([](json& n) { layerNamed(n, "conv2")["weights"]["data"].erase(0); }),
         "layer 'conv2': 'weights' has 287 values but its shape [8, 4, 3, 3] needs 288"},
        {"missing weight file",
         changed([](json& n) {
             // Only the end of the quoted path is matched, so the check holds whatever folder the
             // name is resolved against.
             layerNamed(n, "conv2")["weights"] = {{"shape", {8, 4, 3, 3}}, {"file", "nowhere.bin"}};
         }),
         "nowhere.bin' does not exist"},
        {"weight file that is a device",
         changed([](json& n) {
             // /dev/zero exists but is a device, so it is refused by its type without being read.
             layerNamed(n, "conv2")["weights"] = {{"shape", {8, 4, 3, 3}}, {"file", "/dev/zero"}};
         }),
         "'/dev/zero' is not a regular file"},
        {"short weight file",
         [](TempDir const& d) {
             // The file holds 300 bytes, but from offset 20 only 280 remain, fewer than the 288
             // one-byte values that 8×4×3×3 needs. A check that ignored the offset would pass,
             // because 300 ≥ 288.
             d.write("w.bin", std::string(300, '\x01'));
             json net = tinyNetwork();
             layerNamed(net, "conv2")["weights"] = {{"shape", {8, 4, 3, 3}}, {"file", "w.bin"}, {"offset", 20}};
             return d.write("net.json", net.dump(2));
         },
         "w.bin' is too short: 288 bytes of uint8 needed from offset 20, the file holds 300"},
        // Two inputs into a concatenation: one along height, one reading a blob twice.
        {"concatenation along height",
         [](TempDir const& d) {
             // Two inputs joined along axis 2, while the message says only axis 1 is accepted.
             json net = networkDocument(quantisedOptions(),
                                        {inputLayer("a", {1, 2, 2, 2}, quant(0.5, 128)),
                                         inputLayer("b", {1, 2, 2, 2}, quant(0.5, 128)),
                                         {{"name", "cat"},
                                          {"type", "Concat"},
                                          {"inputs", {"a", "b"}},
                                          {"outputs", {"cat"}},
                                          {"axis", 2},
                                          {"quant", {{"output", quant(0.5, 128)}}}}});
             return d.write("net.json", net.dump(2));
         },
         "concatenation 'cat' along axis 2: only the channel axis (1) is supported"},
        {"concatenation reading a blob twice",
         [](TempDir const& d) {
             // Both inputs name blob "a"; no axis is given, so only the repeated blob can cause
             // the refusal.
             json net = networkDocument(quantisedOptions(),
                                        {inputLayer("a", {1, 2, 2, 2}, quant(0.5, 128)),
                                         {{"name", "cat"},
                                          {"type", "Concat"},
                                          {"inputs", {"a", "a"}},
                                          {"outputs", {"cat"}},
                                          {"quant", {{"output", quant(0.5, 128)}}}}});
             return d.write("net.json", net.dump(2));
         },
         "layer 'cat' (Concat): reads blob 'a' more than once"},
        {"file that is not there", [](TempDir const& d) { return (d.path() / "absent.json").string(); },
         "cannot be opened: No such file or directory"},
        // A value too deep for any network: refused while parsing, before a
        // message could try to print it.
        {"arrays nested 60,000 deep",
         [](TempDir const& d) {
             // 60,000 opening brackets, far past the 64-level limit, sit inside a weights value,
             // so the depth check has to fire while parsing.
             return d.write("net.json", "{\"format\": \"qelm-network\", \"version\": 1, \"layers\": [{\"name\": "
                                        "\"x\", \"weights\": {\"data\": " +
                                            std::string(60000, '[') + std::string(60000, ']') + "}}]}");
         },
         "malformed JSON: values nested more than 64 deep"},
        {"number beyond a double",
         [](TempDir const& d) {
             // The number is spliced into the text because a json value cannot hold 1e999; the
             // compact dump writes "version":1 with no space, and the find depends on that.
             std::string text = tinyNetwork().dump();
             std::string const version = "\"version\":1";
             text.replace(text.find(version), version.size(), "\"version\":1e999");
             return d.write("net.json", text);
         },
         "malformed JSON: number overflow parsing '1e999'"},
        {"weight value that is a list",
         changed([](json& n) {
             // Quant type 2 and dtype uint8 make each weight a byte; the one value given is the
             // list [1, 2].
             n["options"]["quantType"] = 2;
             layerNamed(n, "conv2")["weights"] = {{"shape", {1, 1, 1, 1}}, {"dtype", "uint8"}, {"data", {{1, 2}}}};
         }),
         "must hold uint8 integers from 0 to 255, not an array"},
    };
    // Every case has to exit with 2 and not crash, print one line on stderr that begins "qelmc:
    // <path>: ", and leave stdout empty.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const path = c.file(dir);
        Outcome const o = run({path});
        EXPECT_FALSE(o.crashed);
        EXPECT_EQ(o.code, 2);
        // rfind from position 0 succeeds only when the text begins with the prefix.
        EXPECT_EQ(o.err.rfind("qelmc: " + path + ": ", 0), 0u) << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.message));
        // One line, and no listing.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

// Counts past what an int holds are refused, never wrapped around.
TEST_F(QelmcTest, SizesBeyondAnIntAreRefused)
{
    // 2,049 inputs of 2^20 channels: each fits, their concatenation does not.
    std::vector<json> layers;
    json names = json::array();
    // 2049 inputs of 2^20 channels add up to 2,148,532,224, above the int maximum of
    // 2,147,483,647, even though each input alone is small.
    for (int i = 0; i < 2049; ++i) {
        std::string const name = "in" + std::to_string(i);
        layers.push_back(inputLayer(name, {1, 1, 1, 1048576}, quant(0.5, 128)));
        names.push_back(name);
    }
    layers.push_back({{"name", "cat"},
                      {"type", "Concat"},
                      {"inputs", names},
                      {"outputs", {"cat"}},
                      {"quant", {{"output", quant(0.5, 128)}}}});
    Outcome o = run({writeNetwork(networkDocument(quantisedOptions(), json(layers)))});
    EXPECT_FALSE(o.crashed);
    EXPECT_EQ(o.code, 2);
    EXPECT_THAT(o.err, HasSubstr("layer 'cat': the concatenation has 2148532224 entries along its axis"));

    // Each dimension fits in an int, yet their product 2147483647×65536×2 is about 2.8·10^14
    // values, so the product is what gets refused.
    json const reshape = networkDocument(quantisedOptions(), {inputLayer("a", {1, 1, 1, 4}, quant(0.5, 128)),
                                                              {{"name", "big"},
                                                               {"type", "Reshape"},
                                                               {"inputs", {"a"}},
                                                               {"outputs", {"big"}},
                                                               {"dims", {1, 2147483647, 65536, 2}}}});
    o = run({writeNetwork(reshape)});
    EXPECT_FALSE(o.crashed);
    EXPECT_EQ(o.code, 2);
    EXPECT_THAT(o.err, HasSubstr("layer 'big' (Reshape): blob 'big' has shape [1, 2147483647, 65536, 2], more "
                                 "than 2147483647 values"));
}

TEST_F(QelmcTest, CycleKeepsTheNetworksOwnLogRecord)
{
    json net = tinyNetwork();
    layerNamed(net, "conv1")["inputs"] = {"conv2"};
    // At -v 0 the library's own "topologySort fail" record appears next to qelmc's one-line
    // message.
    Outcome const o = run({writeNetwork(net), "-v", "0"});
    EXPECT_EQ(o.code, 2);
    EXPECT_THAT(o.err, HasSubstr("topologySort fail"));
    EXPECT_THAT(o.err, HasSubstr("layers that cannot be ordered (a cycle): conv1, pool1, conv2"));
}

TEST_F(QelmcTest, UnsupportedFrameworkFromTheFileOrAFlag)
{
    json net = tinyNetwork();
    // The trailing space is kept: the message shows two spaces before "is", so the name is not
    // trimmed.
    net["options"]["framework"] = "qtensorflow ";
    Outcome o = run({writeNetwork(net)});
    // An unsupported framework exits with 5, from the file option as from the flag.
    EXPECT_EQ(o.code, 5);
    EXPECT_THAT(o.err, HasSubstr("qtensorflow  is not supported yet.\n"));
    EXPECT_EQ(o.out, "");

    o = run({writeNetwork(tinyNetwork()), "--framework", "qcaffe"});
    EXPECT_EQ(o.code, 5);
    EXPECT_THAT(o.err, HasSubstr("qcaffe is not supported yet.\n"));

    // An empty name is printed in quotes, so the message does not start with a blank word.
    o = run({writeNetwork(tinyNetwork()), "--framework", ""});
    EXPECT_EQ(o.code, 5);
    EXPECT_THAT(o.err, HasSubstr("framework \"\" is not supported yet.\n"));
}

// Output that cannot be written is an error, never a silent exit 0.
TEST_F(QelmcTest, UnwritableOutputsAreReported)
{
    // The example is read from the source tree, so every case starts from a network that compiles.
    std::string const example = std::string(QELM_SOURCE_DIR) + "/examples/tiny_cnn.json";
    std::string const missing = (dir.path() / "missing").string();
    struct Case {
        char const* what;
        std::vector<std::string> args;
        std::string message;
    };
    // Each case leaves exactly one output unwritable; each must exit with 1 and name the file
    // together with the system's error text.
    std::vector<Case> const cases = {
        {"order file into a missing folder", {example, "-o", "/dev/null", "--order-dir", missing},
         "cannot write '" + missing + "/order.json': No such file or directory"},
        {"listing to a full device", {example, "-o", "/dev/full"}, "cannot write '/dev/full': No space left on device"},
        {"listing into a missing folder", {example, "-o", missing + "/l.json"},
         "cannot write '" + missing + "/l.json': No such file or directory"},
        {"dot file into a missing folder", {example, "-o", "/dev/null", "--dot", missing + "/g.dot"},
         "cannot write '" + missing + "/g.dot': No such file or directory"},
        // The device takes the bytes; only the flush at the end fails.
        {"dot file to a full device", {example, "-o", "/dev/null", "--dot", "/dev/full"},
         "cannot write '/dev/full': No space left on device"},
        {"run output into a missing folder",
         {example, "--run", dir.write("in.u8", std::string(192, '\x01')), "--run-out", missing + "/out_"},
         "cannot write '" + missing + "/out_0.bin': No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome const o = run(c.args);
        EXPECT_EQ(o.code, 1);
        EXPECT_THAT(o.err, HasSubstr(c.message));
    }
    // Standard output that refuses the listing.
    std::string const cmd = shellQuoted(QELMC_PATH) + " " + shellQuoted(example) + " >/dev/full 2>" +
                            shellQuoted((dir.path() / "err").string());
    // This run does not use run(): stdout must go to /dev/full instead of a capture file, and
    // there is no timeout.
    int const status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(readWholeFile(dir.path() / "err"),
                HasSubstr("cannot write the listing to standard output: No space left on device"));
}

TEST_F(QelmcTest, VerbosityShowsKnobReportAndVersionFromLevel2)
{
    json net = tinyNetwork();
    net["options"]["framework"] = "none";  // stop right after the report
    std::string const path = writeNetwork(net);

    // The default verbosity shows neither the configuration list nor the version line.
    Outcome const quiet = run({path});
    EXPECT_THAT(quiet.err, Not(HasSubstr("[Configuration List]")));
    EXPECT_THAT(quiet.err, Not(HasSubstr("qelm version:")));

    Outcome const level2 = run({path, "-v", "2"});
    // Framework "none" stops the compile with exit 5, but only after the report has been printed.
    EXPECT_EQ(level2.code, 5);
    EXPECT_THAT(level2.err, HasSubstr("[Configuration List]"));
    EXPECT_THAT(level2.err, HasSubstr("FRONTEND_USE_QUANTIZED_INPUT     [         0]"));
    // find from one past the first match shows that the version line appears exactly once.
    auto const version = level2.err.find("qelm version:1.36.1.a (");
    ASSERT_NE(version, std::string::npos);
    EXPECT_EQ(level2.err.find("qelm version:", version + 1), std::string::npos);
    // Progress records are level 0 and stay hidden at 2.
    EXPECT_THAT(level2.err, Not(HasSubstr("print NNNetwork info")));

    // --quantized-input turns the FRONTEND_USE_QUANTIZED_INPUT knob from 0 to 1 in the report.
    Outcome const knob = run({path, "-v", "2", "--quantized-input"});
    EXPECT_THAT(knob.err, HasSubstr("FRONTEND_USE_QUANTIZED_INPUT     [         1]"));
}

TEST_F(QelmcTest, HelpAndUsageErrors)
{
    // Help goes to stdout with exit 0, and every listed flag must appear in it.
    Outcome const help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    for (char const* flag : {"-o FILE", "-v LEVEL", "--dot", "--order-dir", "--framework", "--soc", "--input-kind",
                             "--data-path", "--input-format", "--policy-maker", "--quant-type", "--quant-mode",
                             "--bit-width", "--sram", "--shape-layout", "--kernel-layout", "--intermediate-output",
                             "--quantized-input", "--run INPUT", "--run-out PREFIX", "--labels FILE"})
        EXPECT_THAT(help.out, HasSubstr(flag));

    // --version prints the line a compile logs at level 2.
    Outcome const version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    ASSERT_THAT(version.out, ::testing::StartsWith("qelm version:1.36.1.a ("));
    json stopAtOnce = tinyNetwork();
    stopAtOnce["options"]["framework"] = "none";
    // The line printed by --version must appear word for word in a level-2 compile log.
    EXPECT_THAT(run({writeNetwork(stopAtOnce), "-v", "2"}).err, HasSubstr(version.out));

    // A malformed --soc is a usage error with exit 1, unlike the exit 2 for bad input.
    Outcome const bad = run({"--soc", "x", "net.json"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_THAT(bad.err, HasSubstr("qelmc: --soc needs a chip kind from 0 to 3, not 'x'"));
    // Running with no arguments is also a usage error.
    EXPECT_EQ(run({}).code, 1);
}

// The bytes choose the importer, not the name: a TFLite model named .bin and a
// JSON network named .tflite both compile, and a file that is neither is
// refused naming what was read.
TEST_F(QelmcTest, FileContentSelectsTheImporter)
{
    // A one-operator model, a max pool from 4×4 to 2×2 over three channels, which is enough to
    // tell a TFLite listing apart by its Pooling kind.
    tflw::Model m;
    int32_t const x = m.add(tflw::activation("x", {1, 4, 4, 3}, 0.25f, 120));
    int32_t const p = m.add(tflw::activation("pooled", {1, 2, 2, 3}, 0.25f, 120));
    m.operators.push_back(tflw::Operator{17, "", {x}, {p}, 5,  // MAX_POOL_2D 2x2/2
                                         {tflw::i8(0, 1), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2),
                                          tflw::i32(4, 2)}});
    m.inputs = {x};
    m.outputs = {p};
    std::vector<uint8_t> const bytes = tflw::write(m);
    std::string const listing = (dir.path() / "listing.json").string();

    // Named .bin, yet compiled as TFLite, since the bytes decide.
    std::string const model = dir.write("model.bin", std::string(bytes.begin(), bytes.end()));
    Outcome const tflite = run({model, "-o", listing});
    EXPECT_EQ(tflite.code, 0) << tflite.err;
    EXPECT_THAT(readWholeFile(listing), HasSubstr("\"kind\": \"Pooling\""));

    // A JSON network named .tflite; the listing's Convolution kind shows that the JSON importer
    // read it.
    Outcome const json = run({writeNetwork(tinyNetwork(), "net.tflite"), "-o", listing});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_THAT(readWholeFile(listing), HasSubstr("\"kind\": \"Convolution\""));

    struct Case {
        char const* what;
        std::string bytes;
        char const* named;
    };
    // "\x7f" is closed before "ELF" because a hex escape would otherwise swallow E and F as more
    // digits; the message shows the first eight of the nine bytes, and the text case its first
    // eight characters.
    for (Case const& c : {Case{"an ELF file", std::string("\x7f" "ELF\x02\x01\x01\x00\x00", 9), "read bytes 7f 45 4c 46 02 01 01 00"},
                          Case{"text", "format: qelm-network\n", "read text beginning \"format: \""},
                          Case{"nothing", "", "read an empty file"}}) {
        SCOPED_TRACE(c.what);
        std::string const path = dir.write("model.dat", c.bytes);
        Outcome const o = run({path, "-o", listing});
        EXPECT_FALSE(o.crashed);
        EXPECT_EQ(o.code, 2);
        EXPECT_THAT(o.err, HasSubstr("qelmc: " + path + ": neither a TensorFlow Lite model"));
        EXPECT_THAT(o.err, HasSubstr(c.named));
    }
}

// A TFLite model compiles; the operators it leaves to the host are named.
TEST_F(QelmcTest, TfliteModelNamesTheLayersLeftToTheHost)
{
    std::string const model = std::string(QELM_SHARED_DIR) + "/models/mobilenet_v1_0.25_128_quant.tflite";
    QELM_NEED_SHARED(model);
    std::string const listing = (dir.path() / "listing.json").string();
    Outcome const o = run({model, "-o", listing});
    EXPECT_EQ(o.code, 0) << o.err;
    // The model's last Reshape is left to the host, and qelmc names it on stderr while still
    // exiting with 0.
    EXPECT_THAT(o.err, HasSubstr("qelmc: left to the host: MobilenetV1/Predictions/Reshape_1\n"));
    EXPECT_THAT(readWholeFile(listing), HasSubstr("\"kind\": \"Convolution\""));
}

// A float model whose edges QUANTIZE and DEQUANTIZE: the NPU graph runs
// between them, and the conversions the host applies are printed.
TEST_F(QelmcTest, TfliteModelPrintsTheConversionsLeftToTheHost)
{
    tflw::Model m;
    int32_t const x = m.add(tflw::floatActivation("x", {1, 4, 4, 3}));
    int32_t const q = m.add(tflw::activation("x_q", {1, 4, 4, 3}, 0.25f, 120));
    int32_t const p = m.add(tflw::activation("pooled", {1, 2, 2, 3}, 0.25f, 120));
    int32_t const y = m.add(tflw::floatActivation("y", {1, 2, 2, 3}));
    m.operators.push_back(tflw::Operator{114, "", {x}, {q}, 0, {}});  // QUANTIZE
    m.operators.push_back(tflw::Operator{17, "", {q}, {p}, 5,         // MAX_POOL_2D 2x2/2
                                         {tflw::i8(0, 1), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2),
                                          tflw::i32(4, 2)}});
    m.operators.push_back(tflw::Operator{6, "", {p}, {y}, 0, {}});  // DEQUANTIZE
    m.inputs = {x};
    m.outputs = {y};
    std::vector<uint8_t> const bytes = tflw::write(m);
    std::string const path = dir.write("edges.tflite", std::string(bytes.begin(), bytes.end()));
    std::string const listing = (dir.path() / "listing.json").string();
    Outcome const o = run({path, "-o", listing});
    EXPECT_EQ(o.code, 0) << o.err;
    // The scale 0.25 and zero point 120 come from x_q: for x = 1.0, q = round(4) + 120 = 124.
    EXPECT_THAT(o.err, HasSubstr("qelmc: the host converts input \"x_q\" from float \"x\": q = round(x / 0.25) + "
                                 "120, clamped to 0..255\n"));
    EXPECT_THAT(o.err, HasSubstr("qelmc: the host converts output \"y\" to float from \"pooled\": "
                                 "x = 0.25 * (q - 120)\n"));
    EXPECT_THAT(readWholeFile(listing), HasSubstr("\"kind\": \"Pooling\""));
}

// The file fixes how its data are read: a flag saying otherwise is refused
// (exit 2) naming the flag and what the file needs, not compiled or aborted.
TEST_F(QelmcTest, FlagsContradictingATfliteFileAreRefused)
{
    std::string const model = std::string(QELM_SHARED_DIR) + "/models/mobilenet_v1_0.25_128_quant.tflite";
    QELM_NEED_SHARED(model);
    struct Case {
        std::vector<std::string> flags;
        char const* words;
    } const cases[] = {
        {{"--input-kind", "0"}, "--input-kind 0 contradicts the file, which needs 1"},
        {{"--shape-layout", "0"}, "--shape-layout 0 contradicts the file, which needs 1"},
        {{"--kernel-layout", "0"}, "--kernel-layout 0 contradicts the file, which needs 1"},
        {{"--quant-type", "0"}, "--quant-type 0 contradicts the file, which needs 2"},
        {{"--quant-mode", "1"}, "--quant-mode 1 contradicts the file, which needs 3 (its weights are uint8)"},
        {{"--bit-width", "16"}, "--bit-width 16 contradicts the file, which needs 8"},
        {{"--intermediate-output", "nosuch"}, "intermediateOutput names 'nosuch', which is no layer"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.flags[0]);
        // Each case adds one flag that the file contradicts; the result must be a refusal with
        // exit 2 and not a crash.
        std::vector<std::string> args = {model, "-o", (dir.path() / "listing.json").string()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Outcome const o = run(args);
        EXPECT_FALSE(o.crashed);
        EXPECT_EQ(o.code, 2) << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.words));
    }
    // Flags that agree with the file are no contradiction.
    Outcome const agreeing = run({model, "-o", (dir.path() / "listing.json").string(), "--input-kind", "1",
                                  "--quant-mode", "3", "--soc", "3"});
    // Flags equal to what the file needs, and a --soc within 0..3, still compile with exit 0.
    EXPECT_EQ(agreeing.code, 0) << agreeing.err;
}

// The JSON network's own soc option and a network ending in a layer the NPU
// leaves to the host: refused, not compiled into a graph without outputs.
TEST_F(QelmcTest, NetworksWithoutAnOutputOrChipAreRefused)
{
    json withSoftmax = tinyNetwork();
    // A final Softmax is left to the host, so the NPU graph would have no output.
    withSoftmax["layers"].push_back(
        {{"name", "prob"}, {"type", "Softmax"}, {"inputs", {"conv2"}}, {"outputs", {"prob"}}});
    Outcome const noOutput = run({writeNetwork(withSoftmax)});
    EXPECT_EQ(noOutput.code, 2) << noOutput.err;
    EXPECT_THAT(noOutput.err, HasSubstr("no network output"));
    // Naming conv2 as the intermediate output gives the graph an output, so the same network
    // compiles.
    EXPECT_EQ(run({writeNetwork(withSoftmax), "--intermediate-output", "conv2"}).code, 0);

    json fifthChip = tinyNetwork();
    // Soc 4 in the file counts as bad input (exit 2); the loop below shows the same value given as
    // a flag is a usage error (exit 1).
    fifthChip["options"]["soc"] = 4;
    Outcome const badSoc = run({writeNetwork(fifthChip)});
    EXPECT_EQ(badSoc.code, 2) << badSoc.err;
    EXPECT_THAT(badSoc.err, HasSubstr("soc is 4"));
    // On the command line it is a usage error.
    for (char const* soc : {"4", "-1"}) {
        Outcome const flag = run({writeNetwork(tinyNetwork()), "--soc", soc});
        EXPECT_EQ(flag.code, 1) << flag.err;
        EXPECT_THAT(flag.err, HasSubstr(std::string("--soc needs a chip kind from 0 to 3, not '") + soc + "'"));
    }
}

TEST_F(QelmcTest, ExamplesCompileToAListing)
{
    // Each example is paired with the layer names its listing must contain.
    for (auto const& [name, layers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"tiny_cnn.json", {"conv1", "pool1", "conv2"}}, {"small_cnn.json", {"stem", "pool", "head"}}}) {
        SCOPED_TRACE(name);
        std::string const example = std::string(QELM_SOURCE_DIR) + "/examples/" + name;
        std::string const listing = (dir.path() / "listing.json").string();
        Outcome const toFile = run({example, "-o", listing});
        EXPECT_EQ(toFile.code, 0) << toFile.err;
        EXPECT_EQ(toFile.out, "");
        EXPECT_EQ(toFile.err, "");
        std::string const written = readWholeFile(listing);
        for (auto const& layer : layers)
            EXPECT_THAT(written, HasSubstr("\"name\": \"" + layer + "\""));

        Outcome const toStdout = run({example});
        EXPECT_EQ(toStdout.code, 0);
        // Without -o the listing goes to stdout, byte for byte the same as the file written with
        // -o.
        EXPECT_EQ(toStdout.out, written);
    }
}

TEST_F(QelmcTest, UntranslatableLayerExits7AndWritesNoListing)
{
    json net = tinyNetwork();
    // An LRN layer cannot be translated: exit 7, and the listing file is never created.
    net["layers"].push_back({{"name", "norm"}, {"type", "LRN"}, {"inputs", {"conv2"}}, {"outputs", {"norm"}}});
    std::string const listing = (dir.path() / "listing.json").string();
    std::string const file = writeNetwork(net);
    Outcome const o = run({file, "-o", listing});
    EXPECT_EQ(o.code, 7);
    EXPECT_THAT(o.err, HasSubstr("qelmc: " + file + ": a layer could not be translated: 'norm' (LRN)"));
    EXPECT_FALSE(std::filesystem::exists(listing));
}

} // namespace

namespace {

TEST_F(QelmcTest, DotPictureAndOrderFileOnRequest)
{
    std::string const example = std::string(QELM_SOURCE_DIR) + "/examples/tiny_cnn.json";
    std::string const dot = (dir.path() / "graph.dot").string();
    // --order-dir names a folder, and order.json is written inside it.
    Outcome const o = run({example, "-o", (dir.path() / "listing.json").string(), "--dot", dot, "--order-dir",
                           dir.path().string()});
    ASSERT_EQ(o.code, 0) << o.err;

    std::string const picture = readWholeFile(dot);
    EXPECT_THAT(picture, HasSubstr("digraph"));
    EXPECT_THAT(picture, HasSubstr("conv1\\nConvolution\\nlevel 2"));
    EXPECT_THAT(picture, HasSubstr("n2 -> n3;"));

    json const order = json::parse(readWholeFile(dir.path() / "order.json"));
    // The order file lists two buffers here, the input first and then conv2, which is the output.
    ASSERT_EQ(order["buffers"].size(), 2u);
    EXPECT_EQ(order["buffers"][0]["type"], "input");
    EXPECT_EQ(order["buffers"][1]["name"], "conv2");

    // A dot path inside a missing folder makes the whole run fail with exit 1.
    Outcome const unwritable = run({example, "--dot", (dir.path() / "missing" / "g.dot").string()});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_THAT(unwritable.err, HasSubstr("cannot write"));
}

} // namespace

// qelmc --run: inputs checked against the compiled graph, outputs written in
// the model's layout, the top-5 of a classifier.
namespace {

// tinyNetwork() with a one-channel input, which a BMP cannot fill.
json grayNetwork()
{
    json net = tinyNetwork();
    layerNamed(net, "input")["shapes"]["input"] = {1, 8, 8, 1};
    // One input channel makes conv1's weights 4×1×3×3, which is 36 values.
    layerNamed(net, "conv1")["weights"] = {{"shape", {4, 1, 3, 3}}, {"data", countingValues(36)}};
    return net;
}

// Gives n bytes of i·7 mod 251; since 7 and 251 share no factor, the first 251 bytes are all
// different. For example i = 36 gives 252 mod 251 = 1.
std::string countingBytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char(i * 7 % 251);
    return s;
}

TEST_F(QelmcTest, RunRefusesInputsThatDoNotFitTheNetwork)
{
    struct Case {
        char const* what;
        json network;
        // Returns the arguments that follow the network file; it is given the folder so it can
        // write its own fixtures.
        std::function<std::vector<std::string>(TempDir const&)> args;  // after the network file
        int code;
        std::string message;
    };
    // Builds a case that writes one file and passes it after --run.
    auto const file = [](char const* name, std::string content) {
        return [name, content](TempDir const& d) { return std::vector<std::string>{"--run", d.write(name, content)}; };
    };
    std::vector<Case> const cases = {
        {"two files for one input",
         tinyNetwork(),
         [](TempDir const& d) {
             // Two files for a one-input network is a usage error (exit 1), and the message lists
             // the inputs the network takes.
             return std::vector<std::string>{"--run", d.write("a.u8", countingBytes(192)),
                                             d.write("b.u8", countingBytes(192))};
         },
         1, "qelmc: --run got 2 input files; the network takes 1, in this order:\n  input 0 'input' [1, 8, 8, 3]\n"},
        {"raw file one byte short", tinyNetwork(), file("short.u8", countingBytes(191)), 2,
         "short.u8: 191 bytes; input 0 'input' [1, 8, 8, 3] takes 192 (one byte per value)\n"},
        {"raw file one byte long", tinyNetwork(), file("long.u8", countingBytes(193)), 2,
         "long.u8: 193 bytes; input 0 'input' [1, 8, 8, 3] takes 192"},
        {"raw size in the N,C,H,W layout",
         [] {
             // In N,C,H,W the pool's kernel and strides follow the stored order; the input still
             // takes 1·3·8·8 = 192 bytes.
             json net = tinyNetwork();
             net["options"]["shapeLayout"] = 0;
             layerNamed(net, "input")["shapes"]["input"] = {1, 3, 8, 8};
             layerNamed(net, "pool1")["kernel"] = {1, 1, 2, 2};
             layerNamed(net, "pool1")["strides"] = {1, 1, 2, 2};
             return net;
         }(),
         file("short.u8", countingBytes(100)), 2, "input 0 'input' [1, 3, 8, 8] takes 192"},
        {"missing file", tinyNetwork(),
         [](TempDir const& d) { return std::vector<std::string>{"--run", (d.path() / "none.u8").string()}; }, 2,
         "none.u8: cannot be opened: No such file or directory"},
        {"folder", tinyNetwork(),
         [](TempDir const& d) { return std::vector<std::string>{"--run", d.path().string()}; }, 2,
         "is a folder, not a file"},
        {"endless device", tinyNetwork(), [](TempDir const&) { return std::vector<std::string>{"--run", "/dev/zero"}; },
         2, "/dev/zero: is not a regular file"},
        {"32-bit BMP", tinyNetwork(), file("deep.bmp", makeBmp({8, 8, 32})), 2,
         "deep.bmp: 32-bit BMP; only 24-bit images are read"},
        {"compressed BMP", tinyNetwork(), file("rle.bmp", makeBmp({8, 8, 24, 1})), 2,
         "rle.bmp: compressed BMP (method 1)"},
        {"text named .BMP", tinyNetwork(), file("text.BMP", "hello"), 2, "text.BMP: not a BMP image"},
        {"BMP for a one-channel input", grayNetwork(), file("photo.bmp", makeBmp({8, 8})), 2,
         "photo.bmp: a BMP image gives 3 channels; input 0 'input' [1, 8, 8, 1] has 1"},
        {"labels file missing", tinyNetwork(),
         [](TempDir const& d) {
             return std::vector<std::string>{"--run", d.write("in.u8", countingBytes(192)), "--labels",
                                             (d.path() / "labels.txt").string()};
         },
         2, "labels.txt: cannot be opened"},
        {"no input after --run", tinyNetwork(), [](TempDir const&) { return std::vector<std::string>{"--run"}; }, 1,
         "--run needs at least one input file"},
    };
    // Every refusal must start with "qelmc: " and leave stdout empty, with no listing and no
    // report.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {writeNetwork(c.network)};
        for (auto const& a : c.args(dir))
            args.push_back(a);
        Outcome const o = run(args);
        EXPECT_FALSE(o.crashed);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.err.rfind("qelmc: ", 0), 0u) << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.message));
        EXPECT_EQ(o.out, "");  // neither a listing nor a report
    }
}


// A classifier's top-5 from a BMP; the reference input tensor made from the
// same picture gives the same scores.
TEST_F(QelmcTest, RunRanksTheSharedCat)
{
    std::string const models = std::string(QELM_SHARED_DIR) + "/models";
    std::string const model = models + "/mobilenet_v1_0.25_128_quant.tflite";
    QELM_NEED_SHARED(model);
    QELM_NEED_SHARED(models + "/reference/cat_128.nhwc.u8");
    std::string const labelsFile = models + "/imagenet_labels.txt";
    std::string const fromBmp = (dir.path() / "bmp_").string();
    Outcome const o =
        run({model, "--run", models + "/cat.bmp", "--labels", labelsFile, "--run-out", fromBmp});
    ASSERT_EQ(o.code, 0) << o.err;
    std::string const scores = readWholeFile(fromBmp + "0.bin");
    // One byte for each of the 1001 classes.
    ASSERT_EQ(scores.size(), 1001u);

    std::vector<std::string> labels;
    std::istringstream labelLines(readWholeFile(labelsFile));
    for (std::string l; std::getline(labelLines, l);)
        labels.push_back(l);
    ASSERT_EQ(labels.size(), 1001u);

    std::istringstream lines(o.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_THAT(line, HasSubstr("top 5 of 1001"));
    std::getline(lines, line);
    EXPECT_EQ(line, "rank  index  value  label");
    std::vector<std::size_t> indices;
    // 256 is above every uint8 value, so the first row always passes the check that values do not
    // increase.
    unsigned previous = 256;
    for (unsigned expectedRank = 1; expectedRank <= 5; ++expectedRank) {
        ASSERT_TRUE(std::getline(lines, line)) << o.out;
        std::istringstream row(line);
        unsigned rank = 0, value = 0;
        std::size_t index = 0;
        std::string label;
        row >> rank >> index >> value;
        ASSERT_FALSE(row.fail()) << line;
        // After the three numbers the rest of the row, leading spaces skipped, is the label.
        std::getline(row >> std::ws, label);
        EXPECT_EQ(rank, expectedRank) << line;
        ASSERT_LT(index, 1001u) << line;
        EXPECT_EQ(label, labels[index]) << line;
        EXPECT_EQ(value, uint8_t(scores[index])) << line;  // the printed value is the written one
        EXPECT_LE(value, previous) << line;
        previous = value;
        indices.push_back(index);
    }
    EXPECT_FALSE(std::getline(lines, line)) << "more on standard output: " << line;
    // The reference ranks 283 and 286 tied first, then 282; one quantisation
    // step may reorder them.
    EXPECT_THAT(indices.front(), ::testing::AnyOf(283u, 286u, 282u)) << o.out;

    std::string const fromRaw = (dir.path() / "raw_").string();
    // The reference tensor made from the same picture has to give byte-identical scores, which
    // shows the BMP is decoded into the same input.
    Outcome const raw = run({model, "--run", models + "/reference/cat_128.nhwc.u8", "--run-out", fromRaw});
    ASSERT_EQ(raw.code, 0) << raw.err;
    EXPECT_TRUE(readWholeFile(fromRaw + "0.bin") == scores);
}

// The same network read as N,H,W,C and as N,C,H,W, each fed the same picture
// in its own layout, gives the same output, each in its own layout.
TEST_F(QelmcTest, RunReadsAndWritesTheModelsLayout)
{
    // The executor wants a bias on every convolution.
    json nhwcNet = tinyNetwork();
    // Eight bias values, one for each of conv2's eight output channels.
    layerNamed(nhwcNet, "conv2")["bias"] = {{"data", {5, -6, 7, -8, 9, -10, 11, -12}}};
    layerNamed(nhwcNet, "conv2")["quant"]["bias"] = quant(0.0005, 0);
    // A coarser output scale keeps the values off the ends of the range.
    layerNamed(nhwcNet, "conv2")["quant"]["output"] = quant(4.0, 128);
    json nchwNet = nhwcNet;
    nchwNet["options"]["shapeLayout"] = 0;
    layerNamed(nchwNet, "input")["shapes"]["input"] = {1, 3, 8, 8};
    layerNamed(nchwNet, "pool1")["kernel"] = {1, 1, 2, 2};  // windows follow the stored order too
    layerNamed(nchwNet, "pool1")["strides"] = {1, 1, 2, 2};
    std::string const picture = countingBytes(192);
    // The N,C,H,W run is given the same picture reordered, so both runs see the same pixels.
    std::vector<uint8_t> const pictureNchw =
        QELM::qelmc::nhwcToNchw(std::vector<uint8_t>(picture.begin(), picture.end()), {1, 3, 8, 8});

    std::string const nhwcOut = (dir.path() / "nhwc_").string();
    Outcome const a =
        run({writeNetwork(nhwcNet, "nhwc.json"), "--run", dir.write("in.u8", picture), "--run-out", nhwcOut});
    ASSERT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(a.out, "output 0 'conv2' [1, 2, 2, 8] -> " + nhwcOut + "0.bin\n");

    std::string const nchwOut = (dir.path() / "nchw_").string();
    Outcome const b = run({writeNetwork(nchwNet, "nchw.json"), "--run",
                           dir.write("in_nchw.u8", std::string(pictureNchw.begin(), pictureNchw.end())),
                           "--run-out", nchwOut});
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.out, "output 0 'conv2' [1, 8, 2, 2] -> " + nchwOut + "0.bin\n");

    std::string const outNhwc = readWholeFile(nhwcOut + "0.bin");
    std::string const outNchw = readWholeFile(nchwOut + "0.bin");
    // 32 bytes = 2·2·8 output values.
    ASSERT_EQ(outNhwc.size(), 32u);
    // Converting the N,H,W,C output has to give the N,C,H,W output byte for byte.
    std::vector<uint8_t> const converted =
        QELM::qelmc::nhwcToNchw(std::vector<uint8_t>(outNhwc.begin(), outNhwc.end()), {1, 8, 2, 2});
    EXPECT_EQ(std::string(converted.begin(), converted.end()), outNchw);
    // A constant output would pass the comparison in any layout.
    EXPECT_GT(std::set<char>(outNhwc.begin(), outNhwc.end()).size(), 4u);
}

// A 1x1 int8 convolution of a [1,2,4,1] tensor at scale 0.5 into "conv"
// [1,2,4,2] (scale 0.5, zero point 5): per-channel weights 1 and -1 at
// scales 1 and 2, no bias.
static int32_t addSignedConvolution(tflw::Model& m, int32_t in)
{
    tflw::Tensor w = tflw::activation("w", {2, 1, 1, 1}, 1.0f, 0, tflw::INT8);
    // -1 is stored as its int8 byte 0xFF.
    w.data = {uint8_t(1), uint8_t(int8_t(-1))};
    w.quant = tflw::Quant{{1.0f, 2.0f}, {0, 0}, 0};
    int32_t const wi = m.add(w);
    tflw::Tensor b = tflw::int32Values("b", {2}, {0, 0});
    b.quantised = true;
    // Each bias scale is the input scale 0.5 times the weight scale of its channel, 1 or 2.
    b.quant = tflw::Quant{{0.5f, 1.0f}, {0, 0}, 0};
    int32_t const bi = m.add(b);
    int32_t const out = m.add(tflw::activation("conv", {1, 2, 4, 2}, 0.5f, 5, tflw::INT8));
    // Operator 3 is the same code as kConv2D below; the last option, 0, means no fused activation.
    m.operators.push_back(tflw::Operator{3, "", {in, wi, bi}, {out}, 1,
                                         {tflw::i8(0, 1), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i8(3, 0)}});
    return out;
}

// An int8 model reads and writes its own int8 codes; the NPU graph between
// runs on code + 128. A 1x1 convolution with per-channel weights 1 and -1
// (scales 1 and 2) gives, from code v at zero point -3, the codes
// v + 3 + 5 and -2·(v + 3) + 5, clamped to -128..127.
TEST_F(QelmcTest, RunOnAnInt8ModelTakesAndGivesInt8Codes)
{
    tflw::Model m;
    int32_t const in = m.add(tflw::activation("input", {1, 2, 4, 1}, 0.5f, -3, tflw::INT8));
    int32_t const out = addSignedConvolution(m, in);
    m.inputs = {in};
    m.outputs = {out};
    std::vector<uint8_t> const bytes = tflw::write(m);
    std::string const model = dir.write("int8.tflite", std::string(bytes.begin(), bytes.end()));

    // The codes reach both clamps: v = -128 gives -120 and -2·(-125) + 5 = 255, which clamps to
    // 127; v = 127 gives 135, which clamps to 127.
    std::vector<int> const codes = {-128, -70, -4, -3, 0, 1, 60, 127};
    std::string input;
    for (int v : codes)
        input += char(int8_t(v));
    std::string const prefix = (dir.path() / "int8_").string();
    Outcome const o = run({model, "--run", dir.write("in.s8", input), "--run-out", prefix});
    ASSERT_EQ(o.code, 0) << o.err;
    std::string const result = readWholeFile(prefix + "0.bin");
    // 8 pixels × 2 channels, interleaved per pixel, so channel 0 of pixel i is at 2i and channel 1
    // at 2i + 1.
    ASSERT_EQ(result.size(), 16u);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        int const v = codes[i];
        EXPECT_EQ(int(int8_t(result[2 * i])), std::clamp(v + 3 + 5, -128, 127)) << "code " << v;
        EXPECT_EQ(int(int8_t(result[2 * i + 1])), std::clamp(-2 * (v + 3) + 5, -128, 127)) << "code " << v;
    }
}

// The converter's wrapper (uint8 zp 127 -> int8 zp -1 in, int8 zp 5 ->
// uint8 zp 133 out, same scales) leaves a graph whose input and output are
// the uint8 tensors: their codes pass unmoved. From uint8 code u the
// convolution above gives, as uint8, u + 6 and -2·(u − 127) + 133, clamped.
TEST_F(QelmcTest, RunOnAWrappedInt8ModelTakesAndGivesUint8Codes)
{
    constexpr int32_t kQuantize = 114;
    tflw::Model m;
    // Same scale on both sides of the quantize: uint8 zero point 127 maps code u to int8 u - 128.
    int32_t const in = m.add(tflw::activation("input", {1, 2, 4, 1}, 0.5f, 127, tflw::UINT8));
    int32_t const inner = m.add(tflw::activation("inner", {1, 2, 4, 1}, 0.5f, -1, tflw::INT8));
    m.operators.push_back(tflw::Operator{kQuantize, "", {in}, {inner}, 0, {}});
    int32_t const conv = addSignedConvolution(m, inner);
    int32_t const out = m.add(tflw::activation("out", {1, 2, 4, 2}, 0.5f, 133, tflw::UINT8));
    m.operators.push_back(tflw::Operator{kQuantize, "", {conv}, {out}, 0, {}});
    m.inputs = {in};
    m.outputs = {out};
    std::vector<uint8_t> const bytes = tflw::write(m);
    std::string const model = dir.write("wrapped.tflite", std::string(bytes.begin(), bytes.end()));

    // u = 0 gives 6 and 254 + 133 = 387, which clamps to 255; u = 255 gives 261, clamped to 255,
    // and -256 + 133, clamped to 0.
    std::vector<int> const codes = {0, 60, 124, 125, 128, 129, 190, 255};
    std::string input;
    for (int u : codes)
        input += char(uint8_t(u));
    std::string const prefix = (dir.path() / "wrapped_").string();
    Outcome const o = run({model, "--run", dir.write("in.u8", input), "--run-out", prefix});
    ASSERT_EQ(o.code, 0) << o.err;
    std::string const result = readWholeFile(prefix + "0.bin");
    ASSERT_EQ(result.size(), 16u);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        int const u = codes[i];
        EXPECT_EQ(int(uint8_t(result[2 * i])), std::clamp(u + 6, 0, 255)) << "code " << u;
        EXPECT_EQ(int(uint8_t(result[2 * i + 1])), std::clamp(-2 * (u - 127) + 133, 0, 255)) << "code " << u;
    }
}

// Two inputs, pooled and concatenated: each file goes to its input in
// order.json order, each converted from N,H,W,C on its own.
TEST_F(QelmcTest, RunFeedsEachInputInOrder)
{
    // Both inputs share scale 0.1 and zero point 0, so pooling and concatenation copy codes
    // unchanged.
    auto const input = [](char const* name, int channels) {
        return json{{"name", name},
                    {"type", "Input"},
                    {"outputs", {name}},
                    {"shapes", {{name, {1, 4, 4, channels}}}},
                    {"quant", {{"output", quant(0.1, 0)}}}};
    };
    auto const pool = [](char const* name, char const* from) {
        return json{{"name", name},
                    {"type", "Pooling"},
                    {"inputs", {from}},
                    {"outputs", {name}},
                    {"poolType", "MaxPool"},
                    {"kernel", {1, 2, 2, 1}},
                    {"strides", {1, 2, 2, 1}},
                    {"quant", {{"input", quant(0.1, 0)}, {"output", quant(0.1, 0)}}}};
    };
    json const net = {
        {"format", "qelm-network"},
        {"version", 1},
        {"options", {{"framework", "qtensorflow"}, {"inputKind", 1}, {"shapeLayout", 1}, {"quantType", 2}}},
        {"layers",
         {input("a", 2), input("b", 1), pool("pa", "a"), pool("pb", "b"),
          {{"name", "cat"},
           {"type", "Concat"},
           {"inputs", {"pa", "pb"}},
           {"outputs", {"cat"}},
           {"axis", 1},
           {"quant", {{"output", quant(0.1, 0)}}}}}},
    };
    std::string const path = writeNetwork(net);
    std::string a(32, '\0'), b(16, '\0');
    for (int i = 0; i < 32; ++i)
        a[i] = char(i);  // a(y, x, c) = (4y + x) * 2 + c
    for (int i = 0; i < 16; ++i)
        b[i] = char(100 + i);  // b(y, x) = 100 + 4y + x
    std::string const aFile = dir.write("a.u8", a), bFile = dir.write("b.u8", b);
    std::string const prefix = (dir.path() / "out_").string();

    Outcome const o = run({path, "--run", aFile, bFile, "--run-out", prefix});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "output 0 'cat' [1, 2, 2, 3] -> " + prefix + "0.bin\n");
    // Each 2x2 window's maximum is its bottom-right pixel: a's two channels, then b's.
    std::string const expected = {10, 11, 105, 14, 15, 107, 26, 27, 113, 30, 31, 115};
    EXPECT_EQ(readWholeFile(prefix + "0.bin"), expected);

    // With the files swapped, b's 16 bytes land on input 0, which takes 32: exit 2.
    Outcome const swapped = run({path, "--run", bFile, aFile});
    EXPECT_EQ(swapped.code, 2);
    EXPECT_THAT(swapped.err, HasSubstr("b.u8: 16 bytes; input 0 'a' [1, 4, 4, 2] takes 32"));
    // One file for two inputs is a usage error, and the message lists both inputs in order.
    Outcome const one = run({path, "--run", aFile});
    EXPECT_EQ(one.code, 1);
    EXPECT_THAT(one.err, HasSubstr("the network takes 2, in this order:\n  input 0 'a' [1, 4, 4, 2]\n"
                                   "  input 1 'b' [1, 4, 4, 1]\n"));
}

// A vector output is ranked: fewer than five values, a tie-free order, labels
// with Windows line ends and one missing.
TEST_F(QelmcTest, RunRanksAVectorOutput)
{
    json const net = {
        {"format", "qelm-network"},
        {"version", 1},
        {"options", {{"framework", "qtensorflow"}, {"inputKind", 1}, {"shapeLayout", 1}, {"quantType", 2}}},
        {"layers",
         {{{"name", "x"},
           {"type", "Input"},
           {"outputs", {"x"}},
           {"shapes", {{"x", {1, 2, 2, 3}}}},
           {"quant", {{"output", quant(0.1, 0)}}}},
          {{"name", "p"},
           {"type", "Pooling"},
           {"inputs", {"x"}},
           {"outputs", {"p"}},
           {"poolType", "MaxPool"},
           {"kernel", {1, 2, 2, 1}},
           {"strides", {1, 2, 2, 1}},
           {"quant", {{"input", quant(0.1, 0)}, {"output", quant(0.1, 0)}}}}}},
    };
    // Channel maxima 4, 60, 200.
    std::string const pixels = {1, 50, 7, 2, 60, 7, 3, 9, char(200), 4, 9, 8};
    Outcome const o = run({writeNetwork(net), "--run", dir.write("x.u8", pixels), "--labels",
                           dir.write("labels.txt", "zero\r\none\r\n")});
    ASSERT_EQ(o.code, 0) << o.err;
    // Values rank 200, 60, 4, at indices 2, 1, 0; index 2 has no label, so it prints blank, and
    // the CR of each label is dropped.
    EXPECT_EQ(o.out, "output 'p': top 3 of 3\n"
                     "rank  index  value  label\n"
                     "   1      2    200\n"
                     "   2      1     60  one\n"
                     "   3      0      4  zero\n");
    // The label count mismatch is a warning on stderr, and the run still exits with 0.
    EXPECT_THAT(o.err, HasSubstr("labels.txt has 2 labels; the output has 3 values\n"));
    // An empty file is the shortest list of all.
    Outcome const empty = run({writeNetwork(net), "--run", dir.write("x.u8", pixels), "--labels",
                               dir.write("empty.txt", "")});
    ASSERT_EQ(empty.code, 0) << empty.err;
    EXPECT_THAT(empty.err, HasSubstr("empty.txt has 0 labels; the output has 3 values\n"));
}

// On the fixed-point path (input kind 0) the input file holds int8 codes and
// the output is ranked as int8 codes. One 1x1 convolution over four channels
// at fractional length 6, weights diag(1, −1, 0.5, −0.5) at 6, biases
// (0, 0.5, −0.25, 0) at 12, shift 6 + 6 − 6: the input (1, 0.5, −1.5, 0.25)
// gives (1, 0, −1, −0.125), codes 64, 0, −64, −8.
TEST_F(QelmcTest, RunOnTheFixedPointPathReadsAndRanksInt8Codes)
{
    json const net = {
        {"format", "qelm-network"},
        {"version", 1},
        {"options", {{"framework", "qtensorflow"}, {"inputKind", 0}, {"shapeLayout", 0}, {"soc", 1}, {"bitWidth", 8},
                     {"dataPath", dir.path().string()}}},
        {"layers",
         {{{"name", "x"}, {"type", "Input"}, {"outputs", {"x"}}, {"shapes", {{"x", {1, 4, 1, 1}}}}},
          {{"name", "fc4"},
           {"type", "Convolution"},
           {"inputs", {"x"}},
           {"outputs", {"fc4"}},
           {"outputChannels", 4},
           {"kernelSize", {1, 1}},
           {"weights",
            {{"shape", {4, 4, 1, 1}},
             {"dtype", "float32"},
             {"data", {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, -0.5}}}},
           {"bias", {{"dtype", "float32"}, {"data", {0, 0.5, -0.25, 0}}}},
           {"shapes", {{"fc4", {1, 4, 1, 1}}}}}}},
    };
    auto const bytes = [](std::vector<int> values) {
        std::string s;
        for (int v : values)
            s += char(static_cast<int8_t>(v));
        return s;
    };
    // Fractional lengths and shifts read from the dataPath folder: 6 for every activation and
    // weight, 12 for the biases, and a shift of 6.
    dir.write("x_out_fl.bin", bytes({6, 6, 6, 6}));
    dir.write("fc4_in_fl.bin", bytes({6, 6, 6, 6}));
    dir.write("fc4_out_fl.bin", bytes({6, 6, 6, 6}));
    dir.write("fc4_weight_fl.bin", bytes(std::vector<int>(16, 6)));
    dir.write("fc4_bias_fl.bin", bytes({12, 12, 12, 12}));
    dir.write("fc4_shift.bin", bytes({6, 6, 6, 6}));
    std::string const path = writeNetwork(net);
    std::string const prefix = (dir.path() / "out_").string();

    // The codes at fractional length 6 stand for 1, 0.5, -1.5 and 0.25: 64/64, 32/64, -96/64 and
    // 16/64.
    Outcome const o = run({path, "--run", dir.write("x.i8", bytes({64, 32, -96, 16})), "--run-out", prefix});
    ASSERT_EQ(o.code, 0) << o.err;
    // 0.5·(-1.5) - 0.25 = -1 and -0.5·0.25 = -0.125, which give codes -64 and -8, while 1 gives 64
    // and -0.5 + 0.5 gives 0.
    EXPECT_EQ(readWholeFile(prefix + "0.bin"), bytes({64, 0, -64, -8}));
    // Read as uint8, −8 (248) would come first.
    EXPECT_EQ(o.out, "output 'fc4': top 4 of 4\n"
                     "rank  index  value\n"
                     "   1      0     64\n"
                     "   2      1      0\n"
                     "   3      3     -8\n"
                     "   4      2    -64\n");

    // On the fixed-point path a BMP is refused, because its pixels are uint8 and the input takes
    // int8 codes.
    Outcome const picture = run({path, "--run", dir.write("x.bmp", makeBmp({1, 1}))});
    EXPECT_EQ(picture.code, 2);
    EXPECT_THAT(picture.err, HasSubstr("x.bmp: a BMP image gives uint8 pixels; on the fixed-point path input 0 'x' "
                                       "[1, 4, 1, 1] takes int8 codes"));
}

}  // namespace

// The model's own order of inputs and outputs, the files qelmc reads and
// writes, and what the default output shows.
namespace {

// Operator codes used to build the models below.
constexpr int32_t kConcatenation = 2, kMaxPool = 17, kConv2D = 3;

// Serialises the model and writes its bytes under name in the folder, returning the path.
std::string modelFile(TempDir const& d, tflw::Model const& m, std::string const& name)
{
    std::vector<uint8_t> const bytes = tflw::write(m);
    return d.write(name, std::string(bytes.begin(), bytes.end()));
}

// Inputs x, p, q of [1,2,2,1] concatenated along the channels into "cat",
// and p's 2x2 maximum "mp"; the model lists its outputs as mp, cat. One
// quantisation throughout, so the concatenation copies codes. The compiled
// graph orders its inputs p, q, x and its outputs cat, mp.
tflw::Model threeInputs()
{
    tflw::Model m;
    int32_t const x = m.add(tflw::activation("x", {1, 2, 2, 1}));
    int32_t const p = m.add(tflw::activation("p", {1, 2, 2, 1}));
    int32_t const q = m.add(tflw::activation("q", {1, 2, 2, 1}));
    int32_t const cat = m.add(tflw::activation("cat", {1, 2, 2, 3}));
    int32_t const mp = m.add(tflw::activation("mp", {1, 1, 1, 1}));
    m.operators.push_back(tflw::Operator{kConcatenation, "", {x, p, q}, {cat}, 10, {tflw::i32(0, 3)}});
    m.operators.push_back(tflw::Operator{kMaxPool, "", {p}, {mp}, 5,
                                         {tflw::i8(0, 1), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2),
                                          tflw::i32(4, 2)}});
    // The model lists its inputs as x, p, q and its outputs as mp, cat, an order unlike the
    // compiled graph's.
    m.inputs = {x, p, q};
    m.outputs = {mp, cat};
    return m;
}

// The same network as a JSON file: Input layers x, p, q, then mp, then cat.
json threeInputsNetwork()
{
    json const q = quant(0.5, 128);
    auto const input = [&q](char const* name) {
        return json{{"name", name}, {"type", "Input"}, {"outputs", {name}}, {"shapes", {{name, {1, 2, 2, 1}}}},
                    {"quant", {{"output", q}}}};
    };
    // The inputs come before mp and cat, which mirrors the TFLite model's tensors.
    return networkDocument(quantisedOptions(),
                           {input("x"), input("p"), input("q"),
                            {{"name", "mp"},
                             {"type", "Pooling"},
                             {"inputs", {"p"}},
                             {"outputs", {"mp"}},
                             {"poolType", "MaxPool"},
                             {"kernel", {1, 2, 2, 1}},
                             {"strides", {1, 2, 2, 1}},
                             {"quant", {{"input", q}, {"output", q}}}},
                            {{"name", "cat"},
                             {"type", "Concat"},
                             {"inputs", {"x", "p", "q"}},
                             {"outputs", {"cat"}},
                             {"axis", 1},
                             {"quant", {{"output", q}}}}});
}

TEST_F(QelmcTest, RunTakesAndGivesTheModelsOwnOrder)
{
    // Both importers must end up with the same order behaviour.
    for (std::string const& model :
         {modelFile(dir, threeInputs(), "three.tflite"), writeNetwork(threeInputsNetwork(), "three.json")}) {
        SCOPED_TRACE(model);
        // The fixture is worth something only while the graph's order differs.
        Outcome const compiled = run({model, "-o", "/dev/null", "--order-dir", dir.path().string()});
        ASSERT_EQ(compiled.code, 0) << compiled.err;
        json const order = json::parse(readWholeFile(dir.path() / "order.json"));
        std::vector<std::string> graphOrder;
        for (auto const& b : order["buffers"])
            graphOrder.push_back(b["name"]);
        // If the graph's order ever matched the model's, swapped files would go unnoticed, so the
        // test stops here.
        ASSERT_EQ(graphOrder, (std::vector<std::string>{"p", "q", "x", "cat", "mp"}));

        // The inputs have one size: taken in the graph's order they would trade places.
        std::string const x = {1, 2, 3, 4}, p = {10, 20, 30, 40}, q = {5, 6, 7, 8};
        std::string const prefix = (dir.path() / "out_").string();
        Outcome const o = run({model, "--run", dir.write("x.u8", x), dir.write("p.u8", p), dir.write("q.u8", q),
                               "--run-out", prefix});
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, "output 0 'mp' [1, 1, 1, 1] -> " + prefix + "0.bin\n"
                         "output 1 'cat' [1, 2, 2, 3] -> " + prefix + "1.bin\n");
        // mp is the 2×2 maximum of p, which is 40.
        EXPECT_EQ(readWholeFile(prefix + "0.bin"), std::string({40}));
        // cat interleaves x, p and q for each pixel: 1, 10, 5, then 2, 20, 6, and so on.
        EXPECT_EQ(readWholeFile(prefix + "1.bin"), std::string({1, 10, 5, 2, 20, 6, 3, 30, 7, 4, 40, 8}));

        // Two files for three inputs: exit 1, with the inputs listed in the model's order.
        Outcome const two = run({model, "--run", dir.write("x.u8", x), dir.write("p.u8", p)});
        EXPECT_EQ(two.code, 1);
        EXPECT_THAT(two.err, HasSubstr("the network takes 3, in this order:\n  input 0 'x' [1, 2, 2, 1]\n"
                                       "  input 1 'p' [1, 2, 2, 1]\n  input 2 'q' [1, 2, 2, 1]\n"));
    }
}

// The shared model lists its inputs as input1 [1,8,8,3], rnn1 [1,8,8,1],
// rnn2 [1,8,8,2] and concatenates them in that order into six channels c0..c5,
// which it splits; its outputs are, in its order, c0, c2, c4, c1 and c3+c5.
TEST_F(QelmcTest, RunFeedsTheSharedSplitConcatInItsOwnOrder)
{
    std::string const model = std::string(QELM_SHARED_DIR) + "/models/split_concat.tflite";
    QELM_NEED_SHARED(model);
    std::string in1(192, '\0'), rnn1(64, '\0'), rnn2(128, '\0');
    for (std::size_t i = 0; i < in1.size(); ++i)
        in1[i] = char(i);
    // rnn1 takes bytes 200..249 and rnn2 takes 100..189, so neither overlaps in1's first 64 values
    // or the other's range.
    for (std::size_t i = 0; i < rnn1.size(); ++i)
        rnn1[i] = char(200 + i % 50);
    for (std::size_t i = 0; i < rnn2.size(); ++i)
        rnn2[i] = char(100 + i % 90);
    auto const channel = [&](std::size_t pixel, int c) {
        // Channels 0–2 come from in1 (3 per pixel), channel 3 from rnn1, and 4–5 from rnn2 (2 per
        // pixel).
        return c < 3 ? in1[3 * pixel + c] : c == 3 ? rnn1[pixel] : rnn2[2 * pixel + (c - 4)];
    };
    std::vector<std::string> expected(5);
    for (std::size_t pixel = 0; pixel < 64; ++pixel) {
        expected[0] += channel(pixel, 0);
        expected[1] += channel(pixel, 2);
        expected[2] += channel(pixel, 4);
        expected[3] += channel(pixel, 1);
        // The last output joins channels 3 and 5 for each pixel, in that order.
        expected[4] += std::string{channel(pixel, 3), channel(pixel, 5)};
    }

    std::string const prefix = (dir.path() / "out_").string();
    Outcome const o = run({model, "--run", dir.write("in1.u8", in1), dir.write("rnn1.u8", rnn1),
                           dir.write("rnn2.u8", rnn2), "--run-out", prefix});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "output 0 'concat/split0' [1, 8, 8, 1] -> " + prefix + "0.bin\n"
                     "output 1 'concat/split2' [1, 8, 8, 1] -> " + prefix + "1.bin\n"
                     "output 2 'concat/split4' [1, 8, 8, 1] -> " + prefix + "2.bin\n"
                     "output 3 'outputs/rnn1' [1, 8, 8, 1] -> " + prefix + "3.bin\n"
                     "output 4 'outputs/rnn2' [1, 8, 8, 2] -> " + prefix + "4.bin\n");
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_EQ(readWholeFile(prefix + std::to_string(k) + ".bin"), expected[k]) << "output " << k;

    // A single empty file is a count error (exit 1) and not a size error, and it lists the model's
    // three inputs.
    Outcome const none = run({model, "--run", dir.write("none.u8", "")});
    EXPECT_EQ(none.code, 1);
    EXPECT_THAT(none.err, HasSubstr("in this order:\n  input 0 'input1' [1, 8, 8, 3]\n"
                                    "  input 1 'inputs/rnn1' [1, 8, 8, 1]\n  input 2 'inputs/rnn2' [1, 8, 8, 2]\n"));
}

// A 1x1 convolution of a [1,2,2,1] uint8 tensor with fused activation
// `code` (1 RELU, 3 RELU6) into an output of the given quantisation.
tflw::Model fusedConvolution(int8_t code, float outScale, int64_t outZeroPoint)
{
    tflw::Model m;
    int32_t const in = m.add(tflw::activation("in", {1, 2, 2, 1}, 0.5f, 128));
    int32_t const w = m.add(tflw::constant("w", {1, 1, 1, 1}, tflw::UINT8, 0.02f, 0));
    int32_t const b = m.add(tflw::constant("b", {1}, tflw::INT32, 0.01f, 0));
    int32_t const out = m.add(tflw::activation("out", {1, 2, 2, 1}, outScale, outZeroPoint));
    // The last option carries code as the fused activation.
    m.operators.push_back(tflw::Operator{kConv2D, "", {in, w, b}, {out}, 1,
                                         {tflw::i8(0, 1), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i8(3, code)}});
    m.inputs = {in};
    m.outputs = {out};
    return m;
}

// On the quantised path a fused ReLU or ReLU6 that the output's quantisation
// makes the clamp to codes 0..255 gets the look-up-table activation and an
// error-level record, which the default output leaves out; a fixed-point
// convolution without any activation likewise. Which records stay is shown
// in ResolvedRecordsTest.
TEST_F(QelmcTest, DefaultOutputLeavesOutActivationsTheCompileResolved)
{
    // network writes its model into the folder when called, so each case makes its own file.
    struct Case {
        char const* what;
        std::function<std::string()> network;
        char const* soc;
        char const* record;  // shown at -v 3
    } const cases[] = {
        {"ReLU at zero point 0 on SOC0",
         [this] { return modelFile(dir, fusedConvolution(1, 0.25f, 0), "relu.tflite"); }, "0",
         "FusedActivationNone: ACTIVATION_TYPE_LUT\n"},
        {"ReLU6 over 0..6 on SOC0",
         [this] { return modelFile(dir, fusedConvolution(3, 6.0f / 255, 0), "relu6.tflite"); }, "0",
         "FusedActivationNone: ACTIVATION_TYPE_LUT\n"},
        {"ReLU6 over 0..6 on SOC1",
         [this] { return modelFile(dir, fusedConvolution(3, 6.0f / 255, 0), "relu6.tflite"); }, "1",
         "Unsupported FusedActivation type\n"},
        {"ReLU6 over 0..2.55 on SOC2",
         [this] { return modelFile(dir, fusedConvolution(3, 0.01f, 0), "relu6.tflite"); }, "2",
         "Unsupported FusedActivation type\n"},
        {"fixed-point convolution without activation on SOC1",
         [this] {
             // A float model compiles on the fixed-point path.
             tflw::Model m;
             int32_t const in = m.add(tflw::floatActivation("in", {1, 2, 2, 2}));
             int32_t const w = m.add(tflw::constant("w", {2, 1, 1, 2}, tflw::FLOAT32));
             int32_t const b = m.add(tflw::constant("b", {2}, tflw::FLOAT32));
             int32_t const out = m.add(tflw::floatActivation("out", {1, 2, 2, 2}));
             m.operators.push_back(tflw::Operator{kConv2D, "", {in, w, b}, {out}, 1,
                                                  {tflw::i8(0, 1), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i8(3, 0)}});
             m.inputs = {in};
             m.outputs = {out};
             return modelFile(dir, m, "float.tflite");
         },
         "1", "No FusedActivation type\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const network = c.network();
        Outcome const quiet = run({network, "--soc", c.soc, "-o", "/dev/null"});
        EXPECT_EQ(quiet.code, 0) << quiet.err;
        // At the default verbosity the resolved record is dropped, which leaves stderr empty.
        EXPECT_EQ(quiet.err, "");
        // The library's record is still there, at its own level.
        Outcome const level3 = run({network, "--soc", c.soc, "-o", "/dev/null", "-v", "3"});
        EXPECT_EQ(level3.code, 0) << level3.err;
        EXPECT_THAT(level3.err, HasSubstr(c.record));
    }
}

// Every shared model that compiles does so without an error-level line.
TEST_F(QelmcTest, SharedModelsCompileWithoutErrorLines)
{
    std::string const models = std::string(QELM_SHARED_DIR) + "/models/";
    QELM_NEED_SHARED(models);
    // Each model is compiled for every chip kind, 0 through 3.
    for (char const* name : {"mobilenet_v1_0.25_128_quant.tflite", "mobilenet_v2_1.0_224_quant.tflite",
                             "split_concat.tflite"}) {
        for (char const* soc : {"0", "1", "2", "3"}) {
            SCOPED_TRACE(std::string(name) + " on SOC" + soc);
            Outcome const o = run({models + name, "--soc", soc, "-o", "/dev/null"});
            EXPECT_EQ(o.code, 0) << o.err;
            // qelmc's own notes (layers and conversions left to the host) are no log records.
            std::istringstream lines(o.err);
            // An empty stderr yields no lines and passes; any line not about a host layer fails.
            for (std::string line; std::getline(lines, line);)
                EXPECT_THAT(line, ::testing::StartsWith("qelmc: left to the host: "));
        }
    }
}

// A FIFO or device is never read: it could hold qelmc forever.
TEST_F(QelmcTest, FilesThatAreNotRegularAreRefused)
{
    std::string const fifo = (dir.path() / "pipe").string();
    // A FIFO with no writer would block any open for reading.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string const net = writeNetwork(tinyNetwork());
    std::string const input = dir.write("in.u8", countingBytes(192));
    struct Case {
        char const* what;
        std::vector<std::string> args;
    } const cases[] = {
        {"network", {fifo}},
        {"--run input", {net, "--run", fifo}},
        {"--labels", {net, "--run", input, "--labels", fifo}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A 60-second limit: if a FIFO were opened, the run would end as exit 124 and not hang the
        // suite.
        Outcome const o = run(c.args, 60);
        EXPECT_EQ(o.code, 2) << o.err;
        EXPECT_THAT(o.err, HasSubstr(fifo + ": is not a regular file"));
    }
}

// An output onto a file qelmc reads, or onto another output, is refused
// before anything is written: every file stays as it was.
TEST_F(QelmcTest, OutputsNeverReplaceInputsOrEachOther)
{
    std::string const net = writeNetwork(tinyNetwork());
    std::string const input = dir.write("in.u8", countingBytes(192));
    std::string const labels = dir.write("labels.txt", "a\nb\n");
    std::string const link = (dir.path() / "link.json").string();
    // The link resolves to the network file, so a path comparison by name alone would miss it.
    std::filesystem::create_symlink(net, link);
    std::string const prefix = (dir.path() / "out_").string();
    std::string const dot = (dir.path() / "g.dot").string();
    struct Case {
        char const* what;
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {"-o onto the network", {net, "-o", net}, "-o '" + net + "' is the network file"},
        {"-o onto the network through a link", {net, "-o", link},
         "-o '" + link + "' is the network file '" + net + "'"},
        {"--dot onto the network", {net, "--dot", net}, "--dot '" + net + "' is the network file"},
        {"-o onto a --run input", {net, "--run", input, "-o", input, "--dot", dot},
         "-o '" + input + "' is --run input 0"},
        {"--dot onto --labels", {net, "--run", input, "--labels", labels, "--dot", labels},
         "--dot '" + labels + "' is the --labels file"},
        {"--run-out onto the listing", {net, "--run", input, "-o", prefix + "0.bin", "--dot", dot, "--run-out", prefix},
         "--run-out file '" + prefix + "0.bin' is also -o"},
        {"--dot onto the listing", {net, "-o", dot, "--dot", dot}, "--dot '" + dot + "' is also -o"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Snapshot of every input file, compared after the run to show nothing was overwritten.
        std::string const before = readWholeFile(net) + readWholeFile(input) + readWholeFile(labels);
        Outcome const o = run(c.args);
        EXPECT_EQ(o.code, 1) << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.message + "; nothing was written"));
        EXPECT_EQ(readWholeFile(net) + readWholeFile(input) + readWholeFile(labels), before);
        // dot and the first run-out file are named in some cases; their absence shows the refusal
        // came before any write.
        EXPECT_FALSE(std::filesystem::exists(dot));
        EXPECT_FALSE(std::filesystem::exists(prefix + "0.bin"));
        // Even the listing to stdout is held back when an output clashes.
        EXPECT_EQ(o.out, "");
    }
    // Devices take any number of outputs.
    EXPECT_EQ(run({net, "-o", "/dev/null", "--dot", "/dev/null"}).code, 0);
}

} // namespace
