// Rewrites the generated operator table in a capabilities document in place.
#include <fstream>
#include <iostream>
#include <sstream>

#include "OperatorTable.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: qelm_capability_table DOCUMENT.md\n";
        return 1;
    }
    // The document is read in binary mode, so its line endings pass through unchanged and the
    // rewritten file differs only where the generated table changed.
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened or read leaves the input stream failed, and the tool stops
    // before touching anything.
    if (!in) {
        std::cerr << "qelm_capability_table: cannot read " << argv[1] << "\n";
        return 1;
    }
    try {
        std::string const updated = QELM::importcore::withCapabilityTable(text.str());
        // A document whose table is already current is not written at all, so its timestamp stays
        // as it was.
        if (updated == text.str())
            return 0;
        std::ofstream out(argv[1], std::ios::binary);
        out << updated;
        // Closing before the check makes a failure while flushing the last bytes show up as a
        // write error too.
        out.close();
        if (!out) {
            std::cerr << "qelm_capability_table: cannot write " << argv[1] << "\n";
            return 1;
        }
    } catch (std::exception const& e) {
        std::cerr << "qelm_capability_table: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
