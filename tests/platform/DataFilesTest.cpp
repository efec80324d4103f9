// Readers of prepared data files: raw little-endian content, errors naming the path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "NPUData.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using ::testing::HasSubstr;

// Each test gets its own scratch folder under the system temp directory. The name joins the
// process id and the current test's name, so runs in separate processes and separate tests in this
// suite do not share files.
class DataFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _dir = fs::temp_directory_path() /
               ("qelm_data_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // create_directories also makes any missing parent folders, and it is not an error if the
        // folder already exists.
        fs::create_directories(_dir);
    }
    // remove_all deletes the folder and everything a test left in it, the named pipe included.
    void TearDown() override { fs::remove_all(_dir); }

    // Writes the bytes exactly as given, in binary mode, and returns the full path. The stream
    // closes when out leaves scope, so the file is complete before a reader opens it. An empty
    // vector gives an empty file.
    std::string write(std::string const& name, Bytes const& bytes)
    {
        std::string const path = (_dir / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Only builds the path and creates nothing. The tests use it to name files that do not exist
    // and to pass file-name prefixes.
    std::string path(std::string const& name) const { return (_dir / name).string(); }

    fs::path _dir;
};

TEST_F(DataFilesTest, BiasFileHoldsSignedLittleEndian64BitValues)
{
    Bytes const bytes = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // -1
        0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x0201
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // most negative
    };
    // The 24 bytes hold three 8-byte values, so size() is 3. Each value is read low byte first, so
    // bytes 01 02 followed by zeros give 0x0201, which is 513.
    NPUBiasFileData const bias(write("bias.bin", bytes));
    ASSERT_EQ(bias.size(), 3u);
    // The cast to int64_t reinterprets the stored bits: all bits set reads as -1, and only the top
    // bit set reads as INT64_MIN.
    EXPECT_EQ(static_cast<int64_t>(bias.value(0)), -1);
    EXPECT_EQ(bias.value(1), 0x0201ul);
    EXPECT_EQ(static_cast<int64_t>(bias.value(2)), INT64_MIN);
}

TEST_F(DataFilesTest, ByteFilesAreReadVerbatim)
{
    // 0xff must come back as 0xff, neither dropped nor changed, so the content is returned byte
    // for byte.
    Bytes const shift = {8, 0, 9, 0xff};
    EXPECT_EQ(NPUShiftFileData(write("shift.bin", shift)).data(), shift);

    // from_file fills an int8_t vector, so 0x80 reads as -128 and 0x7f as 127. The preset 99 must
    // be gone afterwards.
    std::vector<int8_t> kernel = {99};  // replaced, not appended to
    from_file(write("_weights.bin", {0x80, 0x7f, 0x01}), kernel);
    EXPECT_EQ(kernel, (std::vector<int8_t>{-128, 127, 1}));

    std::string const out = write("out.bin", {0xf8, 5});
    std::string const in = write("in.bin", {7});
    std::string const w = write("w.bin", {1, 2});
    std::string const b = write("b.bin", {3});

    // With one path the file is taken as the output lengths. The input lengths then stay empty.
    NPUFractionalLengthFileData one(out);
    EXPECT_EQ(one.getOutFractionalLength(), (Bytes{0xf8, 5}));
    EXPECT_TRUE(one.getInFractionalLength(0).empty());

    // With two paths the order is input, then output. The weight lengths stay empty.
    NPUFractionalLengthFileData two(in, out);
    EXPECT_EQ(two.getInFractionalLength(0), Bytes{7});
    EXPECT_EQ(two.getOutFractionalLength(), (Bytes{0xf8, 5}));
    EXPECT_TRUE(two.getWeightFractionalLength().empty());

    // With three paths the order is output, weights, bias. No input file is read.
    NPUFractionalLengthFileData three(out, w, b);
    EXPECT_EQ(three.getOutFractionalLength(), (Bytes{0xf8, 5}));
    EXPECT_EQ(three.getWeightFractionalLength(), (Bytes{1, 2}));
    EXPECT_EQ(three.getBiasFractionalLength(), Bytes{3});
    EXPECT_TRUE(three.getInFractionalLength(0).empty());
}

TEST_F(DataFilesTest, MultipleInputReadsOneFilePerInputAndTheOutputLengths)
{
    write("add_in0.bin", {1, 2, 3, 4});
    write("add_fl0.bin", {5, 5, 5});
    write("add_in1.bin", {9});
    write("add_fl1.bin", {6, 6, 6});
    write("add_out_fl.bin", {4, 4});
    // The reader builds names from the prefix: prefix_in<k>.bin and prefix_fl<k>.bin for each of
    // the 2 inputs, plus prefix_out_fl.bin. The 3 is the length each fractional-length file must
    // reach; the short_fl0 case below refuses a 2-byte file against it.
    NPUMultipleInputFileData data(path("add"), 2, 3, 2);
    EXPECT_EQ(data.getInputData(0), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(data.getInputData(1), Bytes{9});
    EXPECT_EQ(data.getFractionalLengthData(0), (Bytes{5, 5, 5}));
    EXPECT_EQ(data.getFractionalLengthData(1), (Bytes{6, 6, 6}));
    // An index past the input count gives an empty vector rather than an exception.
    EXPECT_TRUE(data.getInputData(2).empty());
    EXPECT_EQ(data.getOutputFractionalLength(), (Bytes{4, 4}));
}

// A FIFO would block the open until a writer came: refused without opening.
TEST_F(DataFilesTest, AFifoIsRefusedWithoutBlocking)
{
    // mkfifo makes a named pipe. Opening it for reading would wait for a writer with no end, so
    // the test hangs unless the reader checks the file type first.
    std::string const fifo = path("pipe.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<int8_t> sink;
    try {
        from_file(fifo, sink);
        // Reached only if from_file returned without throwing.
        ADD_FAILURE() << "read a FIFO";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("is not a regular file"));
    }
}

TEST_F(DataFilesTest, MissingOrShortFilesRaiseNamingThePath)
{
    std::string const empty = write("empty.bin", {});
    // 12 bytes are one and a half 8-byte bias values, so the size is not a whole number of values.
    std::string const partBias = write("part.bin", Bytes(12, 0));
    std::string const missing = path("missing.bin");
    std::string const ok = write("ok.bin", {1});
    write("short_in0.bin", {1});
    std::string const shortFl = write("short_fl0.bin", {5, 5});  // depth 3 expected
    write("short_out_fl.bin", {1});

    // what labels the case in failure output, read is the call that must throw, and path is text
    // the message must contain. For most cases that text is the path itself; for some it is a
    // longer phrase.
    struct Case {
        char const* what;
        std::function<void()> read;
        std::string path;
    };
    std::vector<int8_t> sink;
    // Messages put the path in double quotes, so an empty name shows as two quote marks. path("")
    // is the scratch folder itself.
    Case const cases[] = {
        {"missing bias", [&] { NPUBiasFileData{missing}; }, missing},
        {"missing shift", [&] { NPUShiftFileData{missing}; }, missing},
        {"missing weight fl", [&] { NPUFractionalLengthFileData(ok, missing, ok); }, missing},
        {"missing kernel", [&] { from_file(missing, sink); }, missing},
        {"empty name", [&] { NPUShiftFileData{""}; }, "\"\""},
        {"bias not whole values", [&] { NPUBiasFileData{partBias}; }, partBias},
        {"empty bias", [&] { NPUBiasFileData{empty}; }, empty},
        {"empty fl", [&] { NPUFractionalLengthFileData{empty}; }, empty},
        {"empty kernel", [&] { from_file(empty, sink); }, empty},
        {"fl shorter than depth", [&] { NPUMultipleInputFileData(path("short"), 1, 3, 1); }, shortFl},
        {"missing input file", [&] { NPUMultipleInputFileData(path("none"), 1, 1, 1); }, path("none_in0.bin")},
        // Not regular files: an endless device and a folder are refused unread.
        {"a device", [&] { from_file("/dev/zero", sink); }, "\"/dev/zero\" is not a regular file"},
        {"a folder", [&] { NPUShiftFileData{path("")}; }, "is not a regular file"},
    };
    // Each case runs in its own try block, so a case that does not throw, or throws with the wrong
    // text, fails alone and the loop goes on. An exception of any type other than
    // std::runtime_error escapes the loop and ends the test.
    for (auto const& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.what << ": no error";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.path)) << c.what;
        }
    }
}

} // namespace
