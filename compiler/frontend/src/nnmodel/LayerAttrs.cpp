// Parameter reports that end a layer's printInfo: heading lines, then one
// line of 17 blanks and a value per further element.
#include "nnmodel/LayerAttrs.h"

#include <ostream>

#include "Logging.h"

namespace QELM {

namespace {
// Its width matches padded headings such as "    PadType is   " (4 + 10 + 3 = 17 characters), so
// follow-on values sit in the same column as the first value.
constexpr char const* kValueIndent = "                 ";  // 17 blanks

// Formats the parameter lines of one attribute report under a single logging point name; every
// emitted line opens its own NamedPoint and writes at level 0, so callers test Logging::enabled(0)
// first rather than build text that would be dropped.
class AttrReport {
public:
    // Only the pointer is kept, so the name must outlive the report; every caller here passes a
    // string literal.
    explicit AttrReport(char const* point) : _point(point) {}

    template <typename T>
    void line(char const* heading, T const& value) const
    {
        Logging::NamedPoint np(_point);
        np.stream(0) << heading << value << std::endl;
    }

    void heading(char const* text) const
    {
        Logging::NamedPoint np(_point);
        np.stream(0) << text << std::endl;
    }

    template <typename T>
    void value(T const& v) const
    {
        Logging::NamedPoint np(_point);
        np.stream(0) << kValueIndent << v << std::endl;
    }

    // Heading with the first element, values lines for the rest.
    template <typename T>
    void inlineList(char const* text, std::vector<T> const& values) const
    {
        // An empty vector still prints its heading alone, so the field appears in the report with
        // no values.
        if (values.empty()) {
            heading(text);
            return;
        }
        // For pads {1, 1, 2, 2} this gives "    Pad are      1" followed by three lines of 17
        // blanks and 1, 2, 2.
        line(text, values[0]);
        for (std::size_t i = 1; i < values.size(); ++i)
            value(values[i]);
    }

    // Heading alone, one values line per element.
    template <typename T>
    void list(char const* text, std::vector<T> const& values) const
    {
        // Unlike inlineList, the heading gets its own line even when there are values, and stands
        // alone when the vector is empty.
        heading(text);
        for (auto const& v : values)
            value(v);
    }

    // Scales come first, then zero points, each as a separate list.
    void quant(char const* scaleHeading, char const* zpHeading, QuantValues const& q) const
    {
        list(scaleHeading, q.scales);
        list(zpHeading, q.zeroPoints);
    }

    // The activation is printed as its integer code.
    void fusedActivation(int code) const { line("    FusedActivation is   ", code); }

private:
    char const* _point;
};

// Shared block for every attribute printed as a BasicAttr: input quantisation, then output
// quantisation. The types below reach it by passing *this, converted to BasicAttr.
void reportBasic(AttrReport const& r, BasicAttr const& a)
{
    r.quant("    Input scale are", "    Input zp are   ", a.input);
    r.quant("    Output scale are", "    Output zp are  ", a.output);
}
} // namespace

void ConvAttr::printAttr()
{
    // Returns before any formatting when level 0 is off.
    if (!Logging::enabled(0))
        return;
    AttrReport r("ConvAttr");
    // Geometry fields come first, then eight quantisation lists taken from separate vectors rather
    // than QuantValues, then the activation code.
    r.line("    PadType is   ", padType);
    r.inlineList("    Pad are      ", pads);
    r.inlineList("    Stride are   ", strides);
    r.inlineList("    Dilation are ", dilations);
    r.inlineList("    Kernel are   ", kernelSize);
    r.line("    Group is     ", group);
    r.line("    Kernel is    ", kernelBlob);
    r.line("    Bias is      ", biasBlob);
    r.list("    Input scale are", inputScales);
    r.list("    Input zp are   ", inputZeroPoints);
    r.list("    Weight scale are", weightScales);
    r.list("    Weight zp are  ", weightZeroPoints);
    r.list("    Bias scale are", biasScales);
    r.list("    Bias zp are  ", biasZeroPoints);
    r.list("    Output scale are", outputScales);
    r.list("    Output zp are  ", outputZeroPoints);
    r.fusedActivation(fusedActivation);
}

void PoolAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("PoolAttr");
    r.line("    PoolType is  ", poolType);
    r.line("    PadType is   ", padType);
    // Window values are printed in floating format (2 prints as 2).
    auto asFloats = [](std::vector<int> const& v) { return std::vector<float>(v.begin(), v.end()); };
    // Empty window vectors are skipped entirely, heading included, unlike the quantisation lists,
    // which always print their heading.
    if (!strides.empty())
        r.list("    Stride are", asFloats(strides));
    if (!kernel.empty())
        r.list("    Kernel are", asFloats(kernel));
    r.list("    Input scale are", inputScales);
    r.list("    Input zp are   ", inputZeroPoints);
    r.list("    Output scale are", outputScales);
    r.list("    Output zp are  ", outputZeroPoints);
    r.fusedActivation(fusedActivation);
}

void BasicAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("BasicAttr");
    reportBasic(r, *this);
    r.fusedActivation(fusedActivation);
}

void ReshapeAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("ReshapeAttr");
    r.list("    Dims are", dims);
    reportBasic(r, *this);
    r.fusedActivation(fusedActivation);
}

void EltwiseAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("EltwiseAttr");
    r.line("    Operation is ", operation);
    reportBasic(r, *this);
    // The second operand's quantisation follows the basic input and output pair.
    r.quant("    Input2 scale are", "    Input2 zp are  ", input2);
    r.fusedActivation(fusedActivation);
}

void ConcatAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("ConcatAttr");
    r.line("    Axis is      ", axis);
    reportBasic(r, *this);
    r.fusedActivation(fusedActivation);
}

void SliceAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("SliceAttr");
    r.line("    Axis is      ", axis);
    r.list("    Points are", points);
    reportBasic(r, *this);
    r.fusedActivation(fusedActivation);
}

void PReLUAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("PReLUAttr");
    r.list("    Slope are", slopes);
    reportBasic(r, *this);
    r.fusedActivation(fusedActivation);
}

void InnerProductAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("InnerProductAttr");
    r.line("    Output count is ", outputCount);
    // Converted to int so it prints as 1 or 0 whatever the stream's boolalpha setting.
    r.line("    Bias term is ", biasTerm ? 1 : 0);
    reportBasic(r, *this);
    r.quant("    Weight scale are", "    Weight zp are  ", weight);
    r.quant("    Bias scale are", "    Bias zp are  ", bias);
    r.fusedActivation(fusedActivation);
}

void AsymmetricPadAttr::printAttr()
{
    if (!Logging::enabled(0))
        return;
    AttrReport r("AsymmetricPadAttr");
    // The four scalar pads are packed in top, bottom, left, right order so they print in the same
    // form as ConvAttr's pad list.
    r.inlineList("    Pad are      ", std::vector<int>{top, bottom, left, right});
    reportBasic(r, *this);
    r.fusedActivation(fusedActivation);
}

} // namespace QELM
