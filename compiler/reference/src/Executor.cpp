// Placeholder until the executor lands; every graph is refused.
#include "ReferenceExecutor.h"

#include <stdexcept>

namespace QELM {
namespace Reference {

struct Executor::Impl {};

Executor::Executor(NPU::Graph::View const&) { throw std::runtime_error("reference executor: not available"); }
Executor::~Executor() = default;
unsigned int Executor::numInputs() const { return 0; }
unsigned int Executor::numOutputs() const { return 0; }
NN::Feature::Shape Executor::inputShape(unsigned int) const { return {}; }
NN::Feature::Shape Executor::outputShape(unsigned int) const { return {}; }
std::vector<Tensor> Executor::run(std::vector<Tensor> const&) const { return {}; }

} // namespace Reference
} // namespace QELM
