// Compiles an empty network under a framework the frontend does not take:
// the entry point links, runs and answers with its documented code.
#include <iostream>

#include "Compilation.h"
#include "CompileOptions.h"

int main()
{
    QELM::CompileOptions::GetInstance().framework = "not-a-framework";
    QELM::NNNetwork network;
    NPU::Code code;
    QELM::Compilation compilation;
    int const result = compilation.run(code, &network);
    std::cout << "result " << result << " version " << QELM::frontendVersion() << "\n";
    return result == QELM::Compilation::kUnsupportedFramework ? 0 : 1;
}
