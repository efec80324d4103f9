// The one depth-first walk of the frontend. The graph's walks (pre- and
// post-order, columns, levels) and the layer sort differ only in what a
// node's neighbours are and what happens when a node is met and left, so
// those are the walk's two parameters. It keeps an explicit stack: a
// network's depth never becomes call depth.
#pragma once

#include <cstddef>
#include <vector>

namespace QELM {

// `adjacency.count(n)` and `adjacency.at(n, k)` give node n's neighbours in
// order. Both are read again at every step, so a visitor may append to the
// lists of nodes still on the stack.
//
// `visitor.enter(n)` is called on the start and on every neighbour reached:
// true descends into n, false (a node met before) does not. `visitor.leave(n)`
// runs once every neighbour of an entered node has been handled.
template <typename Node>
struct DepthFirstFrame {
    Node node;
    std::size_t next;  // index of the next neighbour to try
};

// `stack` is empty on return; a caller walking from many starts passes the
// same one to allocate it once.
template <typename Node, typename Adjacency, typename Visitor>
void walkDepthFirst(Node start, Adjacency const& adjacency, Visitor& visitor,
                    std::vector<DepthFirstFrame<Node>>& stack)
{
    if (!visitor.enter(start))
        return;
    stack.push_back(DepthFirstFrame<Node>{start, 0});
    while (!stack.empty()) {
        DepthFirstFrame<Node>& top = stack.back();
        if (top.next < adjacency.count(top.node)) {
            Node const neighbour = adjacency.at(top.node, top.next++);
            if (visitor.enter(neighbour))
                stack.push_back(DepthFirstFrame<Node>{neighbour, 0});
            continue;
        }
        Node const done = top.node;
        stack.pop_back();
        visitor.leave(done);
    }
}

template <typename Node, typename Adjacency, typename Visitor>
void walkDepthFirst(Node start, Adjacency const& adjacency, Visitor& visitor)
{
    std::vector<DepthFirstFrame<Node>> stack;
    walkDepthFirst(start, adjacency, visitor, stack);
}

} // namespace QELM
