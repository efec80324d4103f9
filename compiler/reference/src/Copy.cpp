// Operations that move values without changing them: Input copies, Flatten,
// Unflatten (layout changes the host does not model), Reshape and the
// look-up-table activation without a table.
#include <algorithm>

#include "Steps.h"

namespace QELM {
namespace Reference {
namespace detail {

namespace {

class Copy : public Step {
public:
    Copy(Slot const& from, Slot const& into) : _from(from), _into(into) {}

    void run(Buffers& buffers, Scratch&) const override
    {
        uint8_t const* src = buffers[_from.buffer];
        uint8_t* dst = buffers[_into.buffer];
        std::size_t const fromPlane = _from.planeSize(), intoPlane = _into.planeSize();
        std::size_t const count = _from.count();
        // Walk the values in N,C,H,W order on both sides, one run of equal
        // planes at a time.
        std::size_t done = 0;
        uint32_t fn = 0, fc = 0, in = 0, ic = 0;
        std::size_t fpos = 0, ipos = 0;
        while (done < count) {
            std::size_t const run = std::min(fromPlane - fpos, intoPlane - ipos);
            std::copy_n(src + _from.plane(fn, fc) + fpos, run, dst + _into.plane(in, ic) + ipos);
            done += run;
            fpos += run;
            ipos += run;
            if (fpos == fromPlane) {
                fpos = 0;
                if (++fc == _from.extents.s1) {
                    fc = 0;
                    ++fn;
                }
            }
            if (ipos == intoPlane) {
                ipos = 0;
                if (++ic == _into.extents.s1) {
                    ic = 0;
                    ++in;
                }
            }
        }
    }

private:
    Slot _from, _into;
};

} // namespace

std::unique_ptr<Step> makeCopy(Slot const& from, Slot const& into) { return std::make_unique<Copy>(from, into); }

} // namespace detail
} // namespace Reference
} // namespace QELM
