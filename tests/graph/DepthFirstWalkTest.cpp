// The frontend's one depth-first walk, on plain integer adjacency lists: the
// order of its callbacks is what every graph walk built on it inherits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DepthFirstWalk.h"

using namespace QELM;

namespace {

struct Lists {
    std::vector<std::vector<int>> next;
    std::size_t count(int n) const { return next[static_cast<std::size_t>(n)].size(); }
    int at(int n, std::size_t k) const { return next[static_cast<std::size_t>(n)][k]; }
};

// Writes "+n" when n is entered, "=n" when it is met again, "-n" when left.
struct Recorder {
    std::vector<char> seen;
    std::string events;
    explicit Recorder(std::size_t nodes) : seen(nodes, 0) {}
    bool enter(int n)
    {
        bool const first = !seen[static_cast<std::size_t>(n)];
        events += (first ? "+" : "=") + std::to_string(n) + " ";
        seen[static_cast<std::size_t>(n)] = 1;
        return first;
    }
    void leave(int n) { events += "-" + std::to_string(n) + " "; }
};

} // namespace

TEST(DepthFirstWalk, CallbacksInNeighbourOrderEachNodeEnteredOnce)
{
    struct Case {
        char const* what;
        std::vector<std::vector<int>> next;
        int start;
        char const* events;
    };
    Case const cases[] = {
        {"single node", {{}}, 0, "+0 -0 "},
        // 0 → 1, 2; 1 → 3; 2 → 3: the merge is entered from its first producer.
        {"diamond", {{1, 2}, {3}, {3}, {}}, 0, "+0 +1 +3 -3 -1 +2 =3 -2 -0 "},
        // A node listed twice is met a second time but not entered.
        {"repeated neighbour", {{1, 1}, {}}, 0, "+0 +1 -1 =1 -0 "},
        // A cycle back to a node on the stack ends there.
        {"cycle", {{1}, {2}, {0}}, 0, "+0 +1 +2 =0 -2 -1 -0 "},
        // Only what the start reaches.
        {"start inside", {{1}, {2}, {}}, 1, "+1 +2 -2 -1 "},
    };
    for (Case const& c : cases) {
        Lists const lists{c.next};
        Recorder recorder(c.next.size());
        walkDepthFirst(c.start, lists, recorder);
        EXPECT_EQ(recorder.events, c.events) << c.what;
    }
}

TEST(DepthFirstWalk, StartMetBeforeIsNotWalked)
{
    Lists const lists{{{1}, {}}};
    Recorder recorder(2);
    recorder.seen[0] = 1;
    walkDepthFirst(0, lists, recorder);
    EXPECT_EQ(recorder.events, "=0 ");
}

TEST(DepthFirstWalk, NeighbourAppendedToANodeOnTheStackIsWalked)
{
    // While 1 is entered, 0 gains a second consumer: the walk reads the list
    // again and reaches it.
    Lists lists{{{1}, {}, {}}};
    struct Appender : Recorder {
        Lists& lists;
        Appender(Lists& l) : Recorder(3), lists(l) {}
        bool enter(int n)
        {
            if (n == 1)
                lists.next[0].push_back(2);
            return Recorder::enter(n);
        }
    } appender(lists);
    walkDepthFirst(0, lists, appender);
    EXPECT_EQ(appender.events, "+0 +1 -1 +2 -2 -0 ");
}

TEST(DepthFirstWalk, LongChainNeedsNoCallStack)
{
    // Deep enough that one call frame per node would overflow the stack.
    constexpr int kDepth = 1000000;
    struct Chain {
        std::size_t count(int n) const { return n + 1 < kDepth ? 1 : 0; }
        int at(int n, std::size_t) const { return n + 1; }
    };
    struct Counter {
        int entered = 0;
        int firstLeft = -1;
        int lastLeft = -1;
        bool enter(int)
        {
            ++entered;
            return true;
        }
        void leave(int n)
        {
            if (firstLeft < 0)
                firstLeft = n;
            lastLeft = n;
        }
    } counter;
    walkDepthFirst(0, Chain{}, counter);
    EXPECT_EQ(counter.entered, kDepth);
    EXPECT_EQ(counter.firstLeft, kDepth - 1);
    EXPECT_EQ(counter.lastLeft, 0);
}
