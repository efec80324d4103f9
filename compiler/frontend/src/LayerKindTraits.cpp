// The per-kind table the stages read; LayerKindTraits.h says what each
// column means. Kinds without a row are refused everywhere.
#include "LayerKindTraits.h"

#include <array>

#include "NNGraph.h"
#include "NNGraphKernelFiller.h"

namespace QELM {

namespace {

using namespace kind;
using T = Translation;
using In = OwnInput;
using Slot = ConcatSlot;
using Out = Output;
using W = Weights;
using FL = FractionalLength;

// One table row, a kind with its traits, so rows can be listed in any order. Table places each row
// by its type.
struct Row {
    // Used directly as the index into Table::byType.
    NodeLayerType type;
    Traits traits;
};

// All of these are true, so a flag's position in the row, not its name, decides which column it
// sets. The names only make the table readable.
constexpr bool kAccepted = true, kActivation = true, kSkipped = true, kLut = true, kKeepsScale = true;
// The false value for every boolean column, whatever its meaning.
constexpr bool no = false;

// clang-format off
// kind               translation         acc.       activation   skipped   own input    concat slot       output               merge                weights                 w.out fractional length    table   keeps scale  8-bit
constexpr Row kRows[] = {
    {LT_Input,         {T::Input,         kAccepted, no,          no,       In::Refused, Slot::Refused,      Out::Refused,        Merge::None,       W::None,               0, FL::Output,          no,     no,          0}},
    {LT_DummyData,     {T::Input,         kAccepted, no,          no,       In::Refused, Slot::Refused,      Out::Refused,        Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
    {LT_Convolution,   {T::Convolution,   kAccepted, no,          no,       In::Feature, Slot::ChannelSlice, Out::Feature,        Merge::None,       W::OwnUnlessSynthetic, 0, FL::WithWeights,     no,     no,          0}},
    {LT_Pooling,       {T::Pooling,       kAccepted, no,          no,       In::Feature, Slot::ChannelSlice, Out::Feature,        Merge::None,       W::None,               0, FL::Pooling,         no,     kKeepsScale, 2}},
    {LT_AsymmetricPad, {T::Pooling,       kAccepted, no,          no,       In::Refused, Slot::ChannelSlice, Out::Feature,        Merge::None,       W::None,               0, FL::ProducersOrOwn,  no,     kKeepsScale, 0}},
    {LT_Crop,          {T::Crop,          kAccepted, no,          no,       In::Refused, Slot::ChannelSlice, Out::Feature,        Merge::OwnBuffers, W::None,               0, FL::None,            no,     no,          0}},
    {LT_Deconvolution, {T::Deconvolution, kAccepted, no,          no,       In::Feature, Slot::ChannelSlice, Out::Feature,        Merge::None,       W::Own,                1, FL::WithWeights,     no,     no,          0}},
    {LT_InnerProduct,  {T::InnerProduct,  kAccepted, no,          no,       In::Feature, Slot::Refused,      Out::ChannelVector,  Merge::None,       W::Own,                0, FL::WithWeights,     no,     no,          0}},
    {LT_Dropout,       {T::None,          no,        no,          kSkipped, In::Refused, Slot::Refused,      Out::Refused,        Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
    {LT_ReLU,          {T::Rectifier,     kAccepted, kActivation, no,       In::Feature, Slot::ChannelSlice, Out::Feature,        Merge::None,       W::None,               0, FL::ProducersOrOwn,  no,     kKeepsScale, 2}},
    {LT_ReLU6,         {T::Rectifier,     kAccepted, kActivation, no,       In::Feature, Slot::Refused,      Out::ByRank,         Merge::None,       W::None,               0, FL::ProducersOrOwn,  kLut,   kKeepsScale, 0}},
    {LT_PReLU,         {T::Rectifier,     kAccepted, kActivation, no,       In::Feature, Slot::ChannelSlice, Out::Feature,        Merge::None,       W::None,               0, FL::ProducersOrOwn,  no,     kKeepsScale, 2}},
    {LT_Sigmoid,       {T::LookUpTable,   kAccepted, kActivation, no,       In::Feature, Slot::Refused,      Out::ByRank,         Merge::None,       W::None,               0, FL::Output,          kLut,   no,          0}},
    {LT_TanH,          {T::LookUpTable,   kAccepted, no,          no,       In::Feature, Slot::Refused,      Out::ByRank,         Merge::None,       W::None,               0, FL::Output,          kLut,   no,          0}},
    {LT_AbsVal,        {T::None,          no,        kActivation, no,       In::Refused, Slot::Refused,      Out::Refused,        Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
    {LT_Power,         {T::LookUpTable,   kAccepted, kActivation, no,       In::Feature, Slot::Refused,      Out::ByRank,         Merge::None,       W::None,               0, FL::Output,          kLut,   no,          0}},
    {LT_Flatten,       {T::Flatten,       kAccepted, no,          no,       In::Feature, Slot::ChannelSlice, Out::Feature,        Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
    {LT_Reshape,       {T::Reshape,       kAccepted, no,          no,       In::Feature, Slot::ChannelSlice, Out::AliasOrFeature, Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
    {LT_Concat,        {T::Concat,        kAccepted, no,          no,       In::Refused, Slot::Nested,       Out::ConcatBase,     Merge::Concat,     W::None,               0, FL::None,            no,     no,          0}},
    {LT_Slice,         {T::Slice,         kAccepted, no,          no,       In::Refused, Slot::ChannelSlice, Out::SliceRemainder, Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
    {LT_Eltwise,       {T::Eltwise,       kAccepted, no,          no,       In::Refused, Slot::ChannelSlice, Out::Feature,        Merge::OwnBuffers, W::None,               0, FL::Eltwise,         no,     no,          0}},
    {LT_Silence,       {T::None,          kAccepted, no,          no,       In::Refused, Slot::Refused,      Out::Refused,        Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
    {LT_ArgMax,        {T::None,          kAccepted, no,          no,       In::Refused, Slot::Refused,      Out::Refused,        Merge::None,       W::None,               0, FL::None,            no,     no,          1}},
    {LT_Softmax,       {T::None,          no,        no,          kSkipped, In::Refused, Slot::Refused,      Out::Refused,        Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
    {LT_PriorBox,      {T::PriorBox,      kAccepted, no,          no,       In::Refused, Slot::WholeVector,  Out::PriorBoxes,     Merge::OwnBuffers, W::None,               0, FL::None,            no,     no,          0}},
    {LT_Permute,       {T::Permute,       kAccepted, no,          no,       In::Vector,  Slot::VectorSlice,  Out::Vector,         Merge::None,       W::None,               0, FL::None,            no,     no,          0}},
};
// clang-format on

constexpr std::size_t kKinds = LT_Unknown + 1;

// Built at compile time from kRows. A kind without a row keeps the default Traits: translation
// None, not accepted and every buffer role Refused.
struct Table {
    // Entries 0..LT_Unknown are indexed by kind. The extra entry at kKinds gets no row and stays
    // default, so any out-of-range type has a valid reference to return.
    std::array<Traits, kKinds + 1> byType{};  // the last entry: kinds out of range
    // The constructor is constexpr and kTable is constexpr, so this loop runs during compilation
    // and nothing is filled at start-up.
    constexpr Table()
    {
        // If a type appeared twice, the later row would overwrite the earlier. Each of the 26 rows
        // here names a different type.
        for (Row const& row : kRows)
            byType[row.type] = row.traits;
    }
};

// Static storage for the whole program, so kindTraits can hand out references without copying.
constexpr Table kTable{};

} // namespace

// Looks a kind up in the table. It costs one index and one comparison, with no search.
kind::Traits const& kindTraits(NodeLayerType type)
{
    // Converting to std::size_t makes a negative enumerator value very large, so the range check
    // below also catches it.
    std::size_t const index = type;
    // Example: LT_Convolution falls in range and gets its row. A kind in range without a row, such
    // as LT_Unknown, gets the default entry. A value at or past kKinds gets the spare last entry,
    // which is also default.
    return kTable.byType[index < kKinds ? index : kKinds];
}

// Deconvolution and InnerProduct have Own, so they always give true. Convolution has
// OwnUnlessSynthetic, so it gives true unless isConvolutionFakeLayer holds for the node. Every
// other kind gives false.
bool hasOwnWeights(NNGraphNode const& node)
{
    switch (kindTraits(node.attr().type()).weights) {
    case W::Own: return true;
    // Only this case looks at the node itself rather than just its kind.
    case W::OwnUnlessSynthetic: return !isConvolutionFakeLayer(node);
    case W::None: break;
    }
    // Reached for W::None, and for any value outside the three enumerators, because the switch has
    // no default.
    return false;
}

} // namespace QELM
