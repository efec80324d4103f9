// Backend configuration knobs: process-wide, written by the frontend driver
// and read by the backend.
#pragma once

#include <string>

// X-macro of every knob in report order: (type, name, default value).
#define QELM_CONFIGURATION_KNOBS(X)                                   \
    X(bool, IR_EVALUATION, false)                                     \
    X(bool, IR_STAT, false)                                           \
    X(bool, IR_GENERATION, false)                                     \
    X(bool, GOLDEN, false)                                            \
    X(bool, GOLDEN_VERBOSE, false)                                    \
    X(bool, GOLDEN_DATA_WRITE, false)                                 \
    X(bool, EIGEN_VERIFICATION, false)                                \
    X(bool, EIGEN_VERBOSE, false)                                     \
    X(bool, FRONTEND_USE_QUANTIZED_INPUT, false)                      \
    X(bool, FRONTEND_GRAPHIR_DUMP, false)                             \
    X(bool, FRONTEND_NET_INFO_DUMP, false)                            \
    X(bool, CODEGEN_ENABLE_POLICY_MAKER, false)                       \
    X(bool, CODEGEN_PCODEGEN_OPT, false)                              \
    X(std::string, CODEGEN_PCODEGEN_GROUP_LEVEL, "1")                 \
    X(std::string, POLICY_MAKER, "")                                  \
    X(bool, CODEGEN_ENABLE_LOWERING, true)                            \
    X(bool, CODEGEN_ENABLE_CELLWISE_POOLING, false)                   \
    X(bool, CODEGEN_USE_COMPACT_CONV_OFM, false)                      \
    X(bool, CODEGEN_ENABLE_HW_DEPTH_POOLING, false)                   \
    X(bool, CODEGEN_UNFLATTEN_OUTPUT, true)                           \
    X(bool, CODEGEN_POOLING_FORCE_TF_AVG, false)                      \
    X(bool, SESSION_PRINT_INSTR, false)                               \
    X(bool, SESSION_PRINT_PARAM, false)                               \
    X(bool, BLOB_TRANSFER, false)                                     \
    X(bool, CODEGEN_PCODEGEN_LOAD_STORE_PER_PATCH, false)             \
    X(double, WEIGHTS_SURPLUS, 1.0)                                   \
    X(bool, NEW_POLICY_MAKER_USE_FF, false)                           \
    X(bool, NEW_POLICY_MAKER_BULB_OPTIMIZATION, false)                \
    X(bool, NEW_POLICY_MAKER_USE_STRATUM_TILING, false)               \
    X(int, NEW_POLICY_MAKER_STRATUM_CHAIN_MAX_LENGTH, 4)              \
    X(bool, NEW_POLICY_MAKER_ENABLE_LEGALIZATION, false)              \
    X(bool, NEW_POLICY_MAKER_ENABLE_2D_LEGALIZATION, false)           \
    X(int, CODEGEN_CLUSTER_NUM_BATCHES, 1)                            \
    X(int, CODEGEN_MINIMAL_LOADS_NUM_FOR_BATCH_CLUSTERING, 2)         \
    X(bool, CODEGEN_FULL_DEP_SCAN, false)                             \
    X(bool, CODEGEN_UNCOMPRESS_KERNEL, false)                         \
    X(bool, CODEGEN_DISABLE_CONV, false)                              \
    X(double, SRR_POLICY_MAKER_WEIGHT_WA_FACTOR, 0.5)                 \
    X(bool, BE_GROUPWISE_RUN, false)                                  \
    X(bool, BE_BATCH_RUN, false)                                      \
    X(bool, CODEGEN_DUMP_KERNEL, false)                               \
    X(bool, BE_BUILD_RELEASE, true)                                   \
    X(bool, BE_FORMAT_COMPRESSED, false)

// Each knob is a static member, so all its users share one value per process. The knob list
// expands both into these declarations and into the Snapshot members below, so adding an entry to
// the list adds it to both.
class Configuration {
public:
// These are declarations only. Every knob also needs exactly one definition in a source file, or
// any use of it fails to link.
#define QELM_DECLARE_KNOB(type, name, value) static type name;
    // For example, X(int, CODEGEN_CLUSTER_NUM_BATCHES, 1) expands to static int
    // CODEGEN_CLUSTER_NUM_BATCHES; and the default value is not used here.
    QELM_CONFIGURATION_KNOBS(QELM_DECLARE_KNOB)
#undef QELM_DECLARE_KNOB

    // Writes every knob with its value to the common log (level 2).
    static void printKnobList();

    // Puts every knob back to its default (tests, repeated compilations).
    static void resetToDefaults();

    // Every knob's value, so that a caller can put them all back.
    struct Snapshot {
// Each member starts at the knob's default, not its current value. So a Snapshot built without
// save() holds the defaults from the list.
#define QELM_SNAPSHOT_KNOB(type, name, value) type name = value;
        // Here the same entry becomes int CODEGEN_CLUSTER_NUM_BATCHES = 1; and string knobs such
        // as CODEGEN_PCODEGEN_GROUP_LEVEL start from their literal, "1".
        QELM_CONFIGURATION_KNOBS(QELM_SNAPSHOT_KNOB)
#undef QELM_SNAPSHOT_KNOB
    };
    // Call save() before code that changes knobs and restore() after it, so that later
    // compilations see the earlier values again.
    static Snapshot save();
    static void restore(Snapshot const& snapshot);
};
