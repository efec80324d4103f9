// The kind table's columns are read by different stages; these are the
// agreements between columns that a wrong or half-added row would break.
#include <gtest/gtest.h>

#include "LayerKindTraits.h"

using namespace QELM;
using namespace QELM::kind;

namespace {
// Every value the enumeration names, and a few it does not.
constexpr uint32_t kLastKind = LT_Unknown + 3;

std::string kindName(uint32_t type) { return layerTypeName(type) + (" (" + std::to_string(type) + ")"); }
} // namespace

TEST(LayerKindTraits, ColumnsAgreeForEveryKind)
{
    int translated = 0;
    for (uint32_t type = 0; type <= kLastKind; ++type) {
        Traits const& t = kindTraits(static_cast<NodeLayerType>(type));
        std::string const name = kindName(type);
        if (t.translation != Translation::None) {
            ++translated;
            // The filters keep what the translation will need.
            EXPECT_TRUE(t.accepted) << name;
            // The data filler gives every translated operation an output buffer;
            // the inputs get theirs by a rule of their own.
            if (t.translation == Translation::Input)
                EXPECT_EQ(t.output, Output::Refused) << name;
            else
                EXPECT_NE(t.output, Output::Refused) << name;
        } else {
            EXPECT_EQ(t.output, Output::Refused) << name;
            EXPECT_EQ(t.concatSlot, ConcatSlot::Refused) << name;
            EXPECT_EQ(t.ownInput, OwnInput::Refused) << name;
        }
        // Weights come with their fractional lengths, and only then.
        EXPECT_EQ(t.weights != Weights::None, t.fractionalLength == FractionalLength::WithWeights) << name;
        EXPECT_TRUE(t.weightOutputEntry == 0 || t.weights != Weights::None) << name;
        // A concatenation feeding another is nested in it; nothing else is.
        EXPECT_EQ(t.merge == Merge::Concat, t.concatSlot == ConcatSlot::Nested) << name;
        // Only an activation the translation can make a table of reads
        // fractional lengths on the quantised path.
        EXPECT_TRUE(!t.lookUpTable || t.translation == Translation::LookUpTable ||
                    t.translation == Translation::Rectifier)
            << name;
        EXPECT_TRUE(t.lookUpTable || t.translation != Translation::LookUpTable) << name;
        EXPECT_LE(t.eightBitWidths, 2) << name;
    }
    EXPECT_GT(translated, 0);
}

TEST(LayerKindTraits, KindsWithoutARowAreRefusedEverywhere)
{
    for (uint32_t type : {uint32_t(LT_SPP), uint32_t(LT_NoActivation), uint32_t(LT_Unknown), 1000u, ~0u}) {
        Traits const& t = kindTraits(static_cast<NodeLayerType>(type));
        EXPECT_EQ(t.translation, Translation::None) << type;
        EXPECT_FALSE(t.accepted || t.activation || t.skipped || t.lookUpTable || t.keepsScale) << type;
        EXPECT_EQ(t.weights, Weights::None) << type;
        EXPECT_EQ(t.fractionalLength, FractionalLength::None) << type;
        EXPECT_EQ(t.eightBitWidths, 0) << type;
    }
}
