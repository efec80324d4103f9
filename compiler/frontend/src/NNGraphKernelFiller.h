// Kernel fillers: turn a convolution-like node's weights into the signed 8-bit
// kernel the backend reads, on the on-device path (8-bit weights carried by
// the model) and on the fixed-point path (float weights, fractional-length
// quantisation or a prepared weight file).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NNGraphNodeFiller.h"
#include "NPUMemoryData.h"
#include "QelmAssert.h"
#include "nnmodel/NNLayer.h"

namespace QELM {

using KernelMemoryView = NN::Kernel::BinMemoryView<signed char>;

// The stored weight byte for value × 2^f, f being the fractional-length byte
// read as signed. Rounds halves away from zero and saturates to -128..127.
signed char quantizeWeight(float value, unsigned char fractionalLength);

// Grouped weights hold O × (I / g) × H × W values in O,I,H,W order. The
// backend reads a kernel of the full input depth, so each output channel's
// values go to the input channels of its own group and every other position
// holds `zero`; for a depthwise convolution that is a diagonal kernel.
template <typename T>
std::vector<T> expandGroupedKernel(std::vector<T> const& grouped, NN::Kernel::Shape const& full, unsigned int group,
                                   T zero)
{
    std::size_t const O = full.o, I = full.i, H = full.h, W = full.w;
    std::size_t const perGroupIn = group ? I / group : 0;
    std::size_t const perGroupOut = group ? O / group : 0;
    // Callers check the value count against the model's shapes first.
    QELM_ASSERT(perGroupIn > 0 && perGroupOut > 0 && grouped.size() == O * perGroupIn * H * W);
    std::vector<T> out(O * I * H * W, zero);
    for (std::size_t o = 0; o < O; ++o) {
        std::size_t const firstIn = (o / perGroupOut) * perGroupIn;
        for (std::size_t gi = 0; gi < perGroupIn; ++gi)
            for (std::size_t hw = 0; hw < H * W; ++hw)
                out[(o * I + firstIn + gi) * H * W + hw] = grouped[(o * perGroupIn + gi) * H * W + hw];
    }
    return out;
}

// A fake (synthetic identity) convolution gets its kernel elsewhere.
bool isConvolutionFakeLayer(NNGraphNode const& node);

class NNGraphNodeKernelONFiller : public NNGraphNodeFiller {
public:
    void run(NNGraphNode& node) override;
    bool needsKernel(NNGraphNode const& node) const;
    void setKernel(NNGraphNode& node);

    // Every weight byte unchanged, in order (int8 weights).
    static void saveKernelData(std::shared_ptr<KernelMemoryView>& view,
                               std::shared_ptr<std::vector<unsigned char>> const& weights);
    // Every weight byte with its top bit inverted: uint8 minus 128 (uint8 weights).
    static void saveKernelDataWithSubstracting128(std::shared_ptr<KernelMemoryView>& view,
                                                  std::shared_ptr<std::vector<unsigned char>> const& weights);
    // Transposes a kernel stored O,H,W,I into O,I,H,W, using the view's shape.
    static void saveKernelDataWithConvertFromNHWCtoNCHW(std::shared_ptr<KernelMemoryView>& view,
                                                        std::shared_ptr<std::vector<unsigned char>> const& weights);
};

class NNGraphNodeKernelFiller : public NNGraphNodeFiller {
public:
    NNGraphNodeKernelFiller(std::string const& dataPath, unsigned int const& dataBitWidth)
        : _dataPath(dataPath), _dataBitWidth(dataBitWidth)
    {
    }

    void run(NNGraphNode& node) override;
    bool needsKernel(NNGraphNode const& node) const;
    void setKernel(NNGraphNode& node);

    // Fractional-length quantisation into `view`, weights in O,I,H,W order.
    void doQuantization(NN::Kernel::Shape const& shape, std::shared_ptr<KernelMemoryView>& view,
                        std::vector<float> const& weights, std::vector<unsigned char> const& fls,
                        NodeLayerType& type, NNGraphNode& node);
    // Depthwise convolution: one fractional length per output channel.
    void doQuantization_dwconv(NN::Kernel::Shape const& shape, std::vector<float> const& weights,
                               std::vector<unsigned char>& out, std::vector<unsigned char> const& fls);
    // Depthwise deconvolution: weights stored I,O,H,W, one fractional length
    // per input channel; the bytes come out in O,I,H,W order.
    void doQuantization_dwdeconv(NN::Kernel::Shape const& shape, std::vector<float> const& weights,
                                 std::vector<unsigned char>& out, std::vector<unsigned char> const& fls);
    // Already scaled float weights as little-endian integers of the data bit
    // width, saturated to its signed range.
    void saveKernelData(std::shared_ptr<KernelMemoryView>& view, std::vector<float> const& weights);

    // "<data path>/<layer name>_weights.bin"
    std::string weightFileName(std::string const& layerName) const;

private:
    std::string _dataPath;
    unsigned int _dataBitWidth;
};

} // namespace QELM
