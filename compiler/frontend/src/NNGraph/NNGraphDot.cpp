/*
 * Writes the graph as a Graphviz DOT digraph. A breadth-first walk from the root's successors
 * collects the nodes. Each node is drawn as a box labelled with its name, layer type, level and
 * any fused activation. Each successor link is drawn as an edge, using ids as "n<id>" names.
 */
#include "NNGraphDot.h"

#include <string>
#include <vector>

#include "NNGraph.h"
#include "NNGraphIter.h"

namespace QELM {

namespace {
// Text inside a double-quoted DOT string.
std::string escapeDot(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Quotes and backslashes get a leading backslash, and a newline becomes the two characters
        // \n, so a label stays one quoted DOT string.
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}
} // namespace

void writeDot(std::ostream& os, NNGraph const& graph)
{
    std::vector<NNGraphNode*> nodes;
    // The root itself is left out, so it gets neither a box nor edges.
    NNGraphBfsIterator bfs(graph.root().next());
    bfs.iterate([&nodes](NNGraphNode* node) { nodes.push_back(node); });

    os << "digraph NNGraph {\n";
    os << "  node [shape=box];\n";
    for (NNGraphNode const* node : nodes) {
        os << "  n" << node->id() << " [label=\"" << escapeDot(node->graphName()) << "\\n"
           << layerTypeName(node->attr().type()) << "\\nlevel " << node->level();
        if (node->attr().hasActivation() && node->attr().activationType() != LT_NoActivation)
            os << "\\nactivation " << layerTypeName(node->attr().activationType());
        os << "\"];\n";
    }
    // Edges are written only after every box, one per successor link of each collected node.
    for (NNGraphNode const* node : nodes)
        for (NNGraphNode const* next : node->next())
            os << "  n" << node->id() << " -> n" << next->id() << ";\n";
    os << "}\n";
}

} // namespace QELM
