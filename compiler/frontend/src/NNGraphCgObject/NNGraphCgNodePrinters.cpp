/*
 * Writes readable text blocks for data and operation nodes. Each visit prints a header line with
 * the node's id, then an indented " - from:" and " - into:" line. The three helpers differ only in
 * the header and in whether a second input is printed. The dumpers in NNGraphCgObject.cpp drive
 * these visitors over every node.
 */
#include "NNGraphCgNodes.h"

namespace QELM {

namespace {
// First line of an operation block: the id and a label.
template <typename Node>
void printOneInput(std::ostream& os, Node const& node, char const* label)
{
    // The label follows the id directly, so callers pass it starting with ": ", e.g. "7:
    // PoolingNode".
    os << node.id() << label << "\n";
    os << " - from: " << node.from() << "\n";
    os << " - into: " << node.into() << "\n";
}

// Named labels: "<id>: <prefix>(<name>)Node".
template <typename Node>
void printNamedOneInput(std::ostream& os, Node const& node, char const* prefix)
{
    // The prefix gets the name and "Node" appended, so ": Activation" with name relu1 prints "3:
    // Activation(relu1)Node". Prefixes that already end in "Node" print it twice, as in
    // "FlattenNode(x)Node".
    os << node.id() << prefix << "(" << node.name() << ")Node\n";
    os << " - from: " << node.from() << "\n";
    os << " - into: " << node.into() << "\n";
}

// Two-input kinds: both input ids follow " - from: " with no separator.
template <typename Node>
void printTwoInputs(std::ostream& os, Node const& node)
{
    // Prints no header; the caller writes its own header first.
    os << " - from: " << node.from() << node.from2() << "\n";
    os << " - into: " << node.into() << "\n";
}
} // namespace

void NNGraphCgDataNodePrinter::visit(NPU::Graph::Data::FeatureNode const& node)
{
    // Only s1..s3 are printed; s0 is left out of the line.
    NN::Feature::Shape const& s = node.shape();
    _os << node.id() << ": FeatureNode\n";
    _os << " - Shape: (" << s.s1 << ", " << s.s2 << ", " << s.s3 << ")\n";
}

void NNGraphCgDataNodePrinter::visit(NPU::Graph::Data::ChannelSlicedFeatureNode const& node)
{
    _os << node.id() << ": ChannelSlicedFeatureNode\n";
    // Prints the id of the base buffer the slice belongs to; offset and length are channel
    // positions within that base.
    _os << " - Base: " << node.base()->id() << "\n";
    _os << " - offset: " << node.offset() << "\n";
    _os << " - length: " << node.length() << "\n";
}

void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::ArgMaxNode const& node)
{
    // Prints "<id>: ArgMax(<name>)Node".
    printNamedOneInput(_os, node, ": ArgMax");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::ConvolutionNode const& node)
{
    printOneInput(_os, node, ": ConvolutionNode");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::PoolingNode const& node)
{
    printOneInput(_os, node, ": PoolingNode");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::FCNode const& node)
{
    printOneInput(_os, node, ": FullyConnectedNode");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::CropNode const& node)
{
    // Crop, Eltwise and PriorBox write their header here, then both inputs through printTwoInputs.
    _os << node.id() << ": CropNode\n";
    printTwoInputs(_os, node);
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::ReshapeNode const& node)
{
    printOneInput(_os, node, ": ReshapeNode");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::EltwiseNode const& node)
{
    _os << node.id() << ": Eltwise(" << node.name() << ")Node\n";
    printTwoInputs(_os, node);
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::ActivationNode const& node)
{
    printNamedOneInput(_os, node, ": Activation");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::InputNode const& node)
{
    printNamedOneInput(_os, node, ": Input");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::FlattenNode const& node)
{
    printNamedOneInput(_os, node, ": FlattenNode");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::UnflattenNode const& node)
{
    printNamedOneInput(_os, node, ": UnflattenNode");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::PermuteNode const& node)
{
    printNamedOneInput(_os, node, ": Permute");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::PriorBoxNode const& node)
{
    _os << node.id() << ": PriorBoxNode\n";
    printTwoInputs(_os, node);
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::FormatNode const& node)
{
    printNamedOneInput(_os, node, ": Format");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::SliceNode const& node)
{
    printNamedOneInput(_os, node, ": Slice");
}
void NNGraphCgOpNodePrinter::visit(NPU::Graph::Op::DeconvolutionNode const& node)
{
    printOneInput(_os, node, ": DeconvolutionNode");
}

} // namespace QELM
