#include "NPUNetwork.h"

std::shared_ptr<NPUDevice> NPUDevice::device;

NPUNetwork::NPUNetwork(std::unique_ptr<NPUConfiguration>&& config) : _config(std::move(config)) {}

NPUNetwork::~NPUNetwork() = default;
