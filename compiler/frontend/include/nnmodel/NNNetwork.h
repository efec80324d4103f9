// The input network: layers in execution order plus lookup tables. The
// loader fills it, then calls setUpNetwork (and setKernelInfo/removeFake
// where wanted) before handing it to Compilation::run.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNLayer.h"

namespace QELM {

class NNNetwork {
public:
    NNNetwork() = default;
    ~NNNetwork() = default;

    // Appends a layer and registers it in the layer and producer maps.
    void addLayer(std::shared_ptr<NNLayer> const& layer);

    void setUpNetwork();
    void topologySort();
    void mulPathsSort();
    void mergedSort(std::vector<std::shared_ptr<NNLayer>>& result, std::shared_ptr<NNLayer> const& layer);
    void computeLayersShape();
    std::vector<std::vector<int>> getInputShape(std::shared_ptr<NNLayer> layer);
    void mergeIgnoredLayer();
    void mergeReshapeLayer();
    void mergeConcatLayer();
    void removeFake();
    void removeOneInputLayer(std::shared_ptr<NNLayer> layer);
    void removeOneCustomerLayer(std::shared_ptr<NNLayer> layer);
    void removeLayerInfo(std::shared_ptr<NNLayer> layer);
    void setKernelInfo();
    void printNetwork();
    // Debug printers: brackets, separators and numbers as separate log
    // entries. print2Dmatrix prints at most `columns` values of each row
    // (all of them when `columns` is negative).
    void print2Dmatrix(std::vector<std::vector<int>> matrix, int columns);
    void print2Dvector(std::vector<std::vector<int>> rows);

    std::vector<std::shared_ptr<NNLayer>>& layers() { return _layers; }
    std::vector<std::shared_ptr<NNLayer>> const& layers() const { return _layers; }
    std::map<std::string, std::vector<int>>& tensorShapes() { return _tensorShapes; }
    std::map<std::string, std::vector<int>> const& tensorShapes() const { return _tensorShapes; }
    std::map<std::string, std::shared_ptr<NNLayer>>& layerMap() { return _layerMap; }
    std::map<std::string, std::shared_ptr<NNLayer>>& producerMap() { return _producerMap; }

private:
    // Placement state of a layer during mergedSort.
    enum class Placement : unsigned char { Unvisited, InProgress, Placed };
    using PlacementMap = std::unordered_map<NNLayer const*, Placement>;

    std::shared_ptr<NNLayer> producerOf(std::string const& blob) const;
    void mergedSortFrom(std::vector<std::shared_ptr<NNLayer>>& result, std::shared_ptr<NNLayer> const& layer,
                        PlacementMap& placement);
    // Visits the layers from position `first` on; the visitor may remove the
    // visited layer, whose list entry is erased when the pass ends.
    template <typename Visit>
    void runRemovalPass(std::size_t first, Visit visit);
    void erasePendingLayers();

    std::vector<std::shared_ptr<NNLayer>> _layers;
    std::map<std::string, std::vector<int>> _tensorShapes;
    std::map<std::string, std::shared_ptr<NNLayer>> _layerMap;
    std::map<std::string, std::shared_ptr<NNLayer>> _producerMap;

    // Set while a removal pass runs: removeLayerInfo then only counts the
    // entries to erase instead of erasing them one by one.
    bool _deferListErase = false;
    std::unordered_map<NNLayer const*, std::size_t> _pendingErase;
};

} // namespace QELM
