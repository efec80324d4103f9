// qelmc's argument parsing.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CommandLine.h"

using QELM::qelmc::CommandLine;
using QELM::qelmc::parseCommandLine;
using QELM::qelmc::UsageError;
using ::testing::HasSubstr;

namespace {

TEST(CommandLineTest, FlagsInBothSpellingsAndOverridesInOrder)
{
    // The long options --soc, --framework, --quantized-input and --policy-maker become overrides,
    // in the order given. -v, -o, --dot and --order-dir set fields of their own, which is why
    // there are 5 overrides.
    CommandLine cl = parseCommandLine({"-v", "2", "--soc=3", "net.json", "-o", "out.txt", "--framework", "x",
                                       "--quantized-input", "--soc", "1", "--dot", "g.dot", "--order-dir=d",
                                       "--policy-maker="});
    EXPECT_EQ(cl.input, "net.json");
    EXPECT_EQ(cl.output, "out.txt");
    EXPECT_EQ(cl.verbosity, 2);
    EXPECT_EQ(cl.dotFile, "g.dot");
    EXPECT_EQ(cl.orderDir, "d");
    EXPECT_FALSE(cl.help);
    ASSERT_EQ(cl.overrides.size(), 5u);
    EXPECT_STREQ(cl.overrides[0].option->key, "soc");
    EXPECT_EQ(cl.overrides[0].value.number, 3u);
    EXPECT_EQ(cl.overrides[1].value.text, "x");
    EXPECT_STREQ(cl.overrides[2].option->key, "quantizedInput");
    // A boolean flag given without a value counts as on.
    EXPECT_TRUE(cl.overrides[2].value.on);
    EXPECT_EQ(cl.overrides[3].value.number, 1u);  // the later --soc is applied last
    EXPECT_STREQ(cl.overrides[4].option->key, "policyMaker");
    // An empty value after = is kept as empty text.
    EXPECT_EQ(cl.overrides[4].value.text, "");

    // Short flags can carry their value joined on, as in -v0 and -oout. "=off" turns a boolean
    // off. After "--", an argument starting with a dash is taken as the network file.
    cl = parseCommandLine({"-v0", "-oout", "--quantized-input=off", "--", "-odd-name.json"});
    EXPECT_EQ(cl.verbosity, 0);
    EXPECT_EQ(cl.output, "out");
    EXPECT_FALSE(cl.overrides.at(0).value.on);
    EXPECT_EQ(cl.input, "-odd-name.json");
}

TEST(CommandLineTest, RunTakesEveryArgumentUpToTheNextFlag)
{
    // --run collects every following argument until the next flag. The --run=-d.u8 form appends to
    // the same list, and it lets an input name begin with a dash.
    CommandLine cl = parseCommandLine({"m.tflite", "--run", "a.bmp", "b.u8", "c", "-o", "l.json", "--run-out",
                                       "out/x_", "--labels", "names.txt", "--run=-d.u8"});
    EXPECT_EQ(cl.input, "m.tflite");
    EXPECT_THAT(cl.runInputs, ::testing::ElementsAre("a.bmp", "b.u8", "c", "-d.u8"));
    EXPECT_EQ(cl.output, "l.json");
    EXPECT_EQ(cl.runOut, "out/x_");
    EXPECT_EQ(cl.labels, "names.txt");

    // The network file cannot follow the inputs directly.
    cl = parseCommandLine({"--run", "a.bmp", "--", "m.tflite"});
    EXPECT_THAT(cl.runInputs, ::testing::ElementsAre("a.bmp"));
    EXPECT_EQ(cl.input, "m.tflite");
}

TEST(CommandLineTest, EveryCompileOptionHasAFlagAndAppearsInTheHelp)
{
    // For each option spec, the flag must appear in the help text. Parsing flag=1 must give an
    // override that points at that very spec object.
    std::string const help = QELM::qelmc::usageText();
    for (auto const& option : QELM::importcore::compileOptionSpecs()) {
        EXPECT_THAT(help, HasSubstr(option.flag));
        // "=1" is accepted by every option kind, so one value works for the whole loop.
        std::vector<std::string> args = {"n.json", std::string(option.flag) + "=1"};
        EXPECT_EQ(parseCommandLine(args).overrides.at(0).option, &option);
    }
    EXPECT_TRUE(parseCommandLine({"--help"}).help);
}

TEST(CommandLineTest, UsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        char const* message;
    };
    // -v accepts only levels up to a limit, so 5 and x are both refused. 4294967296 is one past
    // the largest 32-bit unsigned value. In "--run -o x", -o ends the list before any input. With
    // "--run a.bmp m.tflite", m.tflite is taken as a run input.
    std::vector<Case> const cases = {
        {{}, "no network file given"},
        {{"a.json", "b.json"}, "one network file only"},
        {{"a.json", "--frobnicate"}, "unknown flag '--frobnicate'"},
        {{"a.json", "-o"}, "-o needs a value"},
        {{"a.json", "-v", "5"}, "-v needs a level from 0"},
        {{"a.json", "-v", "x"}, "-v needs a level from 0"},
        {{"a.json", "--soc", "-1"}, "--soc needs a chip kind from 0 to 3, not '-1'"},
        {{"a.json", "--soc", "4"}, "--soc needs a chip kind from 0 to 3, not '4'"},
        {{"a.json", "--version=1"}, "--version takes no value"},
        {{"a.json", "--sram", "4294967296"}, "--sram needs a number"},
        {{"a.json", "--quantized-input=maybe"}, "--quantized-input takes 0, 1"},
        {{"a.json", "--help=1"}, "--help takes no value"},
        {{"a.json", "--run"}, "--run needs at least one input file"},
        {{"a.json", "--run", "-o", "x"}, "--run needs at least one input file"},
        {{"a.json", "--run="}, "--run needs at least one input file"},
        {{"--run", "a.bmp", "m.tflite"}, "no network file given"},
        {{"a.json", "--run-out", "p"}, "--run-out needs --run"},
        {{"a.json", "--labels", "l.txt"}, "--labels needs --run"},
        {{"a.json", "--run", "x", "--run-out="}, "--run-out needs a file name prefix"},
    };
    // Each message is matched as a substring. Only UsageError is caught, so any other exception
    // ends the test.
    for (auto const& c : cases) {
        try {
            parseCommandLine(c.args);
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
        } catch (UsageError const& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << ::testing::PrintToString(c.args);
        }
    }
}

} // namespace
