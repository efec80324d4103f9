// A program linking the library hands it a network whose layer lacks a value
// a pass looks up: the refusal is a LayerError naming that layer, never a
// bare std::out_of_range from the lookup.
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LayerError.h"
#include "LogCapture.h"
#include "NPUNetwork.h"
#include "NetworkBuilder.h"
#include "nnmodel/LayerAttrs.h"

using namespace test_support;
using ::testing::HasSubstr;

namespace {

// One scale and zero point serve the input layer and the convolution's input and output
// quantisation, so no requantisation step is needed when every value is present.
float const kScale = 0.0078125f;
unsigned const kZero = 128;

// Input [1, 4, 4, 4] into a quantised 1x1 convolution "conv" of 4 channels,
// everything given but what `strip` takes away.
void quantisedConvolution(NetworkBuilder& b, void (*strip)(QELM::ConvAttr&))
{
    auto in = b.input("in", {1, 4, 4, 4});
    attrOf<QELM::BasicAttr>(*in).output = {{kScale}, {kZero}};
    auto conv = b.conv("conv", {"in"}, {1, 4, 4, 4});
    auto& a = attrOf<QELM::ConvAttr>(*conv);
    a.opName = "Conv2D";
    a.inputChannels = 4;
    a.kernelSize = {1, 1};
    a.padType = "SAME";
    a.kernelBlob = "conv/weights";
    // Sixteen weights for a 1x1 kernel of 4 output by 4 input channels, all of value 130.
    a.weights = std::make_shared<std::vector<unsigned char>>(16, 130);
    a.inputScales = {kScale};
    a.inputZeroPoints = {kZero};
    a.weightScales = {0.01f};
    a.weightZeroPoints = {kZero};
    a.outputScales = {kScale};
    a.outputZeroPoints = {kZero};
    // The strip runs last, so each case differs from a complete convolution by exactly the one
    // vector it clears.
    strip(a);
}

TEST(LayerError, AMissingQuantisationValueNamesTheLayer)
{
    struct Case {
        char const* what;
        void (*strip)(QELM::ConvAttr&);
    };
    // Each case empties one quantisation vector. Every one must end in a LayerError for layer
    // 'conv' of kind Convolution.
    Case const cases[] = {
        {"no output scales", [](QELM::ConvAttr& a) { a.outputScales.clear(); }},
        {"no output zero points", [](QELM::ConvAttr& a) { a.outputZeroPoints.clear(); }},
        {"no input scales", [](QELM::ConvAttr& a) { a.inputScales.clear(); }},
        {"no weight scales", [](QELM::ConvAttr& a) { a.weightScales.clear(); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The options are a process-wide instance. They are reset and set again on each pass, so
        // one case's settings never carry into the next.
        QELM::CompileOptions& o = QELM::CompileOptions::GetInstance();
        o.reset();
        o.framework = "qtensorflow";
        o.socType = 1;
        o.inputKind = 1;
        o.quantizationType = 2;
        NetworkBuilder b;
        quantisedConvolution(b, c.strip);
        LogCapture quiet(Logging::kOff);
        QELM::Compilation compilation;
        NPU::Code code;
        try {
            compilation.run(code, &b.network());
            ADD_FAILURE() << "compiled";
        } catch (QELM::LayerError const& e) {
            EXPECT_EQ(e.layer(), "conv");
            EXPECT_EQ(e.kind(), "Convolution");
            EXPECT_THAT(e.what(), HasSubstr("layer 'conv'"));
        } catch (std::exception const& e) {
            ADD_FAILURE() << typeid(e).name() << ": " << e.what();
        }
    }
}

} // namespace
