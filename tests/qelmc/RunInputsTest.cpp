// The data side of qelmc --run: BMP decoding and resizing, layout
// conversion, ranking.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BmpFixture.h"
#include "RunInputs.h"

using namespace qelm::qelmc;
using namespace qelmc_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Copies every char unchanged, embedded zero bytes included, so a BMP built in memory decodes as
// it would from disk.
std::vector<uint8_t> bytesOf(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A file with one 32-bit header field overwritten.
std::string patched(std::string s, std::size_t at, uint32_t value)
{
    // Writes value as 4 little-endian bytes at offset at. In the cases below, offsets 18 and 22
    // are the BMP info header's width and height.
    putLe(s, at, value, 4);
    return s;
}

std::vector<uint8_t> pixelAt(RgbImage const& image, uint32_t x, uint32_t y)
{
    // Decoded pixels are top-down and row-major, three bytes each. For example, pixel (1, 2) of a
    // 4-wide image starts at (2 * 4 + 1) * 3 = 27.
    auto const at = image.pixels.begin() + (std::size_t(y) * image.width + x) * 3;
    return std::vector<uint8_t>(at, at + 3);
}

// The shared photographs resize to the reference runtime's input tensors
// byte for byte (they are 512 x 341 and 512 x 343, stored bottom-up).
TEST(RunInputsTest, SharedImagesGiveTheReferenceInputTensors)
{
    std::string const models = std::string(QELM_SHARED_DIR) + "/models";
    // Only the first reference file is checked; the other three are then expected to exist.
    if (!std::filesystem::exists(models + "/reference/cat_128.nhwc.u8"))
        GTEST_SKIP() << "shared images not available under " << models;
    for (char const* image : {"cat", "bird"}) {
        for (uint32_t side : {128u, 224u}) {
            std::string const reference =
                models + "/reference/" + image + "_" + std::to_string(side) + ".nhwc.u8";
            SCOPED_TRACE(reference);
            // The read is capped at kMaxImageBytes.
            std::vector<uint8_t> const expected = readFileBytes(reference, kMaxImageBytes);
            std::vector<uint8_t> const made = readBmpTensor(models + "/" + image + ".bmp", side, side);
            ASSERT_EQ(made.size(), expected.size());
            auto const mismatch = std::mismatch(made.begin(), made.end(), expected.begin());
            // std::mismatch stops at the first differing byte, so only its offset is reported.
            EXPECT_TRUE(mismatch.first == made.end()) << "first difference at byte " << (mismatch.first - made.begin());
        }
    }
}

// Width 3 has 3 bytes of row padding, width 4 none; either row order gives
// the same top-down R, G, B image. A missing padding after the last row is
// tolerated, since some writers leave it out.
TEST(RunInputsTest, DecodesBothRowOrdersSwappingBgrAndSkippingPadding)
{
    struct Case {
        char const* what;
        BmpFields fields;
    };
    std::vector<Case> const cases = {
        {"bottom-up, padded rows", {3, 2}},
        {"top-down, padded rows", {3, -2}},
        {"bottom-up, unpadded rows", {4, 3}},
        {"top-down, one column", {1, -3}},
        {"last row without padding", {3, 2, 24, 0, 40, 0, 3}},
        {"larger info header", {3, 2, 24, 0, 124}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        RgbImage const image = decodeBmp(bytesOf(makeBmp(c.fields)));
        // A negative BMP height marks top-down rows, so the decoded height is its magnitude.
        uint32_t const h = uint32_t(std::abs(c.fields.height));
        ASSERT_EQ(image.width, uint32_t(c.fields.width));
        ASSERT_EQ(image.height, h);
        ASSERT_EQ(image.pixels.size(), std::size_t(image.width) * h * 3);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < image.width; ++x)
                EXPECT_EQ(pixelAt(image, x, y), bmpPixel(x, y)) << "x " << x << ", y " << y;
    }
}

TEST(RunInputsTest, ResizeCopiesTheFlooredSourcePixel)
{
    RgbImage const source = decodeBmp(bytesOf(makeBmp({4, 3})));
    struct Case {
        uint32_t width, height;
        std::vector<uint32_t> sourceColumns, sourceRows;  // worked out by hand
    };
    std::vector<Case> const cases = {
        {3, 2, {0, 1, 2}, {0, 1}},
        {6, 5, {0, 0, 1, 2, 2, 3}, {0, 0, 1, 1, 2}},
        {1, 1, {0}, {0}},
        {4, 3, {0, 1, 2, 3}, {0, 1, 2}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::vector<uint8_t> const out = resizeNearest(source, c.width, c.height);
        ASSERT_EQ(out.size(), std::size_t(c.width) * c.height * 3);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                auto const at = out.begin() + (std::size_t(y) * c.width + x) * 3;
                EXPECT_EQ(std::vector<uint8_t>(at, at + 3), bmpPixel(c.sourceColumns[x], c.sourceRows[y]))
                    << "x " << x << ", y " << y;
            }
    }
}

TEST(RunInputsTest, RefusedBmpsNameTheProblem)
{
    struct Case {
        char const* what;
        std::string file;
        char const* message;
    };
    // 20 bytes hold the 14-byte file header plus only 6 bytes of the info header.
    std::string const tinyHeader = makeBmp({}).substr(0, 20);
    // In "pixels cut short" the 75 bytes are 54 header bytes, one padded 12-byte row and the 9
    // pixel bytes of the last row. Trimming 4 bytes leaves 74, while trimming 3 is still accepted.
    // The 0x80000000 height is the most negative 32-bit value, whose magnitude has no int32 form.
    // The 100000 x 100000 extents need some 3e10 pixel bytes, more than 32 bits can count.
    std::vector<Case> const cases = {
        {"empty file", "", "not a BMP image (it does not start with 'BM')"},
        {"another format", "\x89PNG\r\n\x1a\n....", "not a BMP image"},
        {"file header only", tinyHeader, "the BMP headers are cut short (20 bytes)"},
        {"info header larger than the file", makeBmp({1, 1, 24, 0, 124}).substr(0, 100), "cut short"},
        {"old 12-byte header", makeBmp({3, 2, 24, 0, 12}), "info header of 12 bytes"},
        {"32-bit", makeBmp({3, 2, 32}), "32-bit BMP; only 24-bit images are read"},
        {"8-bit run-length", makeBmp({3, 2, 8, 1}), "8-bit BMP"},
        {"24-bit run-length", makeBmp({3, 2, 24, 1}), "compressed BMP (method 1)"},
        {"24-bit bit fields", makeBmp({3, 2, 24, 3}), "compressed BMP (method 3)"},
        {"zero width", makeBmp({0, 2}), "BMP of 0 x 2 pixels"},
        {"negative width", makeBmp({-3, 2}), "BMP of -3 x 2 pixels"},
        {"zero height", makeBmp({3, 0}), "BMP of 3 x 0 pixels"},
        {"most negative height", patched(makeBmp({3, 2}), 22, 0x80000000u), "BMP of 3 x -2147483648 pixels"},
        {"pixels cut short", makeBmp({3, 2, 24, 0, 40, 0, 4}), "needs 75 bytes; the file holds 74"},
        {"extents far beyond the file", patched(patched(makeBmp({1, 1}), 18, 100000), 22, 100000),
         "BMP of 100000 x 100000 pixels needs"},
        {"pixel offset inside the headers", makeBmp({3, 2, 24, 0, 40, -4}), "pixel data offset 50 lies inside"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            decodeBmp(bytesOf(c.file));
            // Reached only if decodeBmp returns; an exception of any other type escapes and fails
            // the test.
            ADD_FAILURE() << "accepted";
        } catch (InputError const& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(RunInputsTest, ReadingNamesTheFile)
{
    // The temporary path is assumed to be absent.
    std::string const missing = (std::filesystem::temp_directory_path() / "qelmc-no-such-image.bmp").string();
    try {
        readBmpTensor(missing, 4, 4);
        ADD_FAILURE() << "accepted";
    } catch (InputError const& e) {
        EXPECT_THAT(e.what(), HasSubstr(missing + ": cannot be opened: No such file or directory"));
    }
    std::string const text = (std::filesystem::temp_directory_path() / "qelmc-not-an-image.bmp").string();
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(text) << "hello";
    try {
        readBmpTensor(text, 4, 4);
        ADD_FAILURE() << "accepted";
    } catch (InputError const& e) {
        EXPECT_THAT(e.what(), HasSubstr(text + ": not a BMP image"));
    }
    std::filesystem::remove(text);
    try {
        // /dev/zero never ends, so it must be refused for not being a regular file rather than
        // read up to the limit.
        readFileBytes("/dev/zero", 1000);
        ADD_FAILURE() << "accepted";
    } catch (InputError const& e) {
        EXPECT_THAT(e.what(), HasSubstr("/dev/zero: is not a regular file"));
    }
    // A regular file past the limit is refused before it is read.
    std::string const big = (std::filesystem::temp_directory_path() / "qelmc-big.u8").string();
    // 1001 bytes is one past the 1000-byte limit.
    std::ofstream(big) << std::string(1001, 'x');
    try {
        readFileBytes(big, 1000);
        ADD_FAILURE() << "accepted";
    } catch (InputError const& e) {
        EXPECT_THAT(e.what(), HasSubstr(big + ": holds more than 1000 bytes"));
    }
    std::filesystem::remove(big);
}

// Values count up in N,H,W,C order; the N,C,H,W expectation is written out.
TEST(RunInputsTest, LayoutConversionBothWays)
{
    struct Case {
        // Given as N, C, H, W.
        NN::Feature::Shape nchw;
        std::vector<uint8_t> expected;
    };
    std::vector<Case> const cases = {
        {{1, 2, 2, 3}, {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}},
        {{2, 2, 1, 2}, {0, 2, 1, 3, 4, 6, 5, 7}},
        {{1, 3, 1, 1}, {0, 1, 2}},
        {{1, 1, 2, 2}, {0, 1, 2, 3}},
    };
    for (auto const& c : cases) {
        std::vector<uint8_t> nhwc(c.expected.size());
        for (std::size_t i = 0; i < nhwc.size(); ++i)
            nhwc[i] = uint8_t(i);
        std::vector<uint8_t> const nchw = nhwcToNchw(nhwc, c.nchw);
        EXPECT_THAT(nchw, ElementsAreArray(c.expected)) << c.nchw;
        // Converting back must restore the counting sequence, so each direction undoes the other.
        EXPECT_EQ(nchwToNhwc(nchw, c.nchw), nhwc) << c.nchw;
    }
}

TEST(RunInputsTest, TopValuesRankByValueThenLowerIndex)
{
    auto indices = [](std::vector<RankedValue> const& ranked) {
        std::vector<std::size_t> out;
        for (auto const& r : ranked)
            out.push_back(r.index);
        return out;
    };
    std::vector<uint8_t> const values = {5, 9, 9, 1, 7, 9, 255, 0};
    std::vector<RankedValue> const top = topValues(values.data(), values.size(), 5);
    // 255 comes first, then the three 9s in index order 1, 2, 5, and then 7 at index 4. The count
    // of 5 cuts off the rest.
    EXPECT_THAT(indices(top), ElementsAre(6, 1, 2, 5, 4));
    EXPECT_EQ(top[0].value, 255);
    EXPECT_EQ(top[4].value, 7);

    std::vector<uint8_t> const few = {3, 3};
    // Asking for more than there are returns only the values present; the tie between the 3s keeps
    // index order.
    EXPECT_THAT(indices(topValues(few.data(), few.size(), 5)), ElementsAre(0, 1));

    // As int8 codes 255 is −1 and 0 outranks it.
    std::vector<RankedValue> const signedTop = topValues(values.data(), values.size(), 8, true);
    // All eight are ranked, with 255 read as -1 falling below 0 at index 7.
    EXPECT_THAT(indices(signedTop), ElementsAre(1, 2, 5, 4, 0, 3, 7, 6));
    EXPECT_EQ(signedTop[7].value, -1);
}

} // namespace
