// Both importers follow one rule book: one error type listing every problem
// of a file, one set of limits, options restored when an import fails, and
// the format read from the bytes.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TfliteWriter.h"
#include "CompileOptions.h"
#include "Configuration.h"
#include "ImportCore.h"
#include "LogCapture.h"
#include "NetJsonImporter.h"
#include "NetworkFile.h"
#include "TfliteImporter.h"

using namespace test_support;
using QELM::importcore::ImportError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Operator codes as the writer stores them. SPLIT_V serves below as an operator the importer
// refuses.
enum Opcode : int32_t { MAX_POOL_2D = 17, LOGISTIC = 14, SPLIT_V = 102 };

// The error an import throws, or a failure when it throws none.
template <typename Import>
ImportError refusalOf(Import import)
{
    // Only ImportError is caught, and any other exception passes on to the test. When nothing is
    // thrown, an empty-message error is returned so callers can still read what() and problems().
    try {
        import();
    } catch (ImportError const& e) {
        return e;
    }
    ADD_FAILURE() << "accepted";
    return ImportError("");
}

std::vector<uint8_t> tfliteBytes(tflw::Model const& m) { return tflw::write(m); }

// A uint8 2x2 max pool over `shape`, for the cases below to spoil.
tflw::Model poolModel(std::vector<int32_t> shape = {1, 4, 4, 3})
{
    // Output height and width are the input's halved by integer division, e.g. [1, 4, 4, 3] gives
    // [1, 2, 2, 3]. Both tensors share scale 0.25 and zero point 120.
    tflw::Model m;
    std::vector<int32_t> out = shape;
    out[1] /= 2;
    out[2] /= 2;
    int32_t const x = m.add(tflw::activation("x", shape, 0.25f, 120));
    int32_t const p = m.add(tflw::activation("pooled", out, 0.25f, 120));
    // The 5 is the options type. Option 1 is the value the test below sets to 0 and sees reported
    // as stride_w, and the LOGISTIC case there is given a foreign type 7.
    m.operators.push_back(tflw::Operator{MAX_POOL_2D, "", {x}, {p}, 5,
                                         {tflw::i8(0, 1), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2),
                                          tflw::i32(4, 2)}});
    m.inputs = {x};
    m.outputs = {p};
    return m;
}

ImportError tfliteRefusal(tflw::Model const& m)
{
    std::vector<uint8_t> const bytes = tfliteBytes(m);
    return refusalOf([&bytes] { QELM::tflite::importBuffer(bytes.data(), bytes.size()); });
}

ImportError jsonRefusal(json const& net)
{
    return refusalOf([&net] { QELM::netjson::importText(net.dump(), "net.json", "."); });
}

TEST(ImportCore, AFailedImportLeavesTheCompileOptionsAsTheyWere)
{
    LogCapture quiet(Logging::kOff);
    struct Case {
        char const* what;
        std::function<void()> failingImport;
    };
    json net = tinyNetwork();
    // These values differ from the ones set before each import (sram 123, soc 1, quantised input
    // false), so a leaked option would show in the comparisons.
    net["options"]["sram"] = 4096;
    net["options"]["soc"] = 2;
    net["options"]["quantizedInput"] = true;
    layerNamed(net, "pool1")["strides"] = {1, 0, 2, 1};  // refused after the options are read
    tflw::Model unsupported = poolModel();
    // Only the opcode changes, so the TFLite import fails on an unsupported operator rather than
    // on its tensors.
    unsupported.operators[0].opcode = SPLIT_V;
    std::vector<uint8_t> const bytes = tfliteBytes(unsupported);
    Case const cases[] = {
        {"JSON", [&net] { QELM::netjson::importText(net.dump(), "net.json", "."); }},
        {"TFLite", [&bytes] { QELM::tflite::importBuffer(bytes.data(), bytes.size()); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        QELM::CompileOptions& o = QELM::CompileOptions::GetInstance();
        o.reset();
        o.framework = "before";
        o.socType = 1;
        o.inputKind = 0;
        o.sramSize = 123;
        Configuration::FRONTEND_USE_QUANTIZED_INPUT = false;
        // A copy taken before the import, which each field is compared against once the import has
        // thrown.
        QELM::CompileOptions const before = o;
        EXPECT_THROW(c.failingImport(), ImportError);
        EXPECT_EQ(o.framework, before.framework);
        EXPECT_EQ(o.socType, before.socType);
        EXPECT_EQ(o.inputKind, before.inputKind);
        EXPECT_EQ(o.sramSize, before.sramSize);
        EXPECT_EQ(o.quantizationType, before.quantizationType);
        EXPECT_FALSE(Configuration::FRONTEND_USE_QUANTIZED_INPUT);
    }
}

// Two broken layers: both are named in one error, in the same words by both importers.
TEST(ImportCore, EveryProblemOfAFileIsReportedAtOnce)
{
    LogCapture quiet(Logging::kOff);
    json net = tinyNetwork();
    layerNamed(net, "pool1")["strides"] = {1, 0, 2, 1};
    layerNamed(net, "conv2")["padType"] = "same";
    ImportError const json = jsonRefusal(net);
    EXPECT_THAT(json.what(), StartsWith("net.json: cannot import the model:\n  "));
    EXPECT_THAT(json.what(), HasSubstr("\n  layer 'pool1': 'strides' must be at least 1"));
    EXPECT_THAT(json.what(), HasSubstr("\n  layer 'conv2': 'padType' is 'same'"));
    // Problems keep layer order, and layer() reports the first of them.
    ASSERT_EQ(json.problems().size(), 2u);
    EXPECT_EQ(json.problems()[0].layer, "pool1");
    EXPECT_EQ(json.problems()[1].layer, "conv2");
    EXPECT_EQ(json.layer(), "pool1");

    tflw::Model m = poolModel();
    m.operators[0].options[1] = tflw::i32(1, 0);  // stride 0
    int32_t const y = m.add(tflw::activation("y", {1, 2, 2, 3}, 0.25f, 120));
    // Tensor 1 is "pooled", the second tensor added, so the logistic reads the pool's output.
    m.operators.push_back(tflw::Operator{LOGISTIC, "", {1}, {y}, 7, {}});  // options of another operator
    m.outputs = {y};
    ImportError const tflite = tfliteRefusal(m);
    // importBuffer has no file name, so the message lacks the "net.json: " prefix of the JSON
    // import.
    EXPECT_THAT(tflite.what(), StartsWith("cannot import the model:\n  "));
    EXPECT_THAT(tflite.what(), HasSubstr("\n  operator 0 MAX_POOL_2D (output \"pooled\"): stride_w 0 is out of range"));
    EXPECT_THAT(tflite.what(), HasSubstr("\n  operator 1 LOGISTIC (output \"y\"): options of type 7"));
    ASSERT_EQ(tflite.problems().size(), 2u);
    // The TFLite importer names a problem by its operator's output tensor and its kind by the
    // opcode name.
    EXPECT_EQ(tflite.problems()[0].layer, "pooled");
    EXPECT_EQ(tflite.problems()[0].kind, "MAX_POOL_2D");
    EXPECT_EQ(tflite.problems()[1].layer, "y");

    // One problem stays on the file's line.
    layerNamed(net, "conv2")["padType"] = "SAME";
    // With a single problem the message stays on one line after the file name, with no list.
    EXPECT_THAT(jsonRefusal(net).what(), StartsWith("net.json: layer 'pool1': 'strides' must be at least 1"));
}

// A 2^21-wide tensor is refused by both importers, naming the one limit.
TEST(ImportCore, OneExtentLimitForBothImporters)
{
    LogCapture quiet(Logging::kOff);
    // Twice the limit, so one extent alone breaks the shared bound.
    int const wide = QELM::importcore::kMaxExtent * 2;
    json net = tinyNetwork();
    layerNamed(net, "input")["shapes"]["input"] = {1, 8, wide, 3};
    EXPECT_THAT(jsonRefusal(net).what(),
                HasSubstr("layer 'input': 'shapes.input' must be at most " +
                          std::to_string(QELM::importcore::kMaxExtent)));
    // The pool halves height and width, so the refused [1, 2, wide, 1] shape is the model's input
    // tensor.
    EXPECT_THAT(tfliteRefusal(poolModel({1, 2, wide, 1})).what(),
                HasSubstr("of shape [1, 2, " + std::to_string(wide) + ", 1] has an extent above " +
                          std::to_string(QELM::importcore::kMaxExtent)));
}

TEST(ImportCore, TheFormatIsReadFromTheBytes)
{
    using QELM::importcore::FileFormat;
    std::vector<uint8_t> const model = tfliteBytes(poolModel());
    struct Case {
        char const* what;
        std::string bytes;
        FileFormat format;
        char const* description;
    };
    // Recognised formats carry an empty description. An unknown one is described by its first
    // bytes, at most eight, as quoted text when printable and as hex otherwise, or as an empty
    // file when only blanks remain. The TFLite identifier must sit at byte offset 4, which is why
    // "TFL3" at the start is not taken.
    Case const cases[] = {
        {"TFLite model", std::string(model.begin(), model.end()), FileFormat::Tflite, ""},
        {"JSON object", "{\"format\": \"qelm-network\"}", FileFormat::Json, ""},
        {"JSON after blanks and a byte order mark", "\xef\xbb\xbf \n\t{}", FileFormat::Json, ""},
        {"JSON list (the importer refuses it by name)", "[1]", FileFormat::Json, ""},
        {"identifier at the wrong place", "TFL3 model", FileFormat::Unknown, "text beginning \"TFL3 mod\""},
        {"too short for an identifier", std::string("\0\0\0\0TFL", 7), FileFormat::Unknown,
         "bytes 00 00 00 00 54 46 4c"},
        {"binary", std::string("\x08\x01\x12\x04onnx", 8), FileFormat::Unknown, "bytes 08 01 12 04 6f 6e 6e 78"},
        {"blanks only", " \n ", FileFormat::Unknown, "an empty file"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // detectFormat reads raw bytes, so the string's characters are reinterpreted as uint8_t,
        // embedded zeros included.
        auto const found =
            QELM::importcore::detectFormat(reinterpret_cast<uint8_t const*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(found.format, c.format);
        EXPECT_EQ(found.description, c.description);
    }
}

} // namespace
