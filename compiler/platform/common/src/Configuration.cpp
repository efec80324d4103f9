/*
 * Defines each knob of QELM_CONFIGURATION_KNOBS with its default, then expands that same list
 * again to report, reset, save and restore the knobs, each pass visiting them in list order. The
 * report is a series of Global records at level 2: a header, one record per knob, then a blank
 * closing record. It therefore shows only while the threshold is 2 or lower; otherwise every
 * record is skipped before any text is built.
 */
#include "Configuration.h"

#include <iomanip>
#include <ostream>

#include "Logging.h"

#define QELM_DEFINE_KNOB(type, name, value) type Configuration::name = value;
QELM_CONFIGURATION_KNOBS(QELM_DEFINE_KNOB)
#undef QELM_DEFINE_KNOB

namespace {

// Level 2 keeps the knob list out of the default output, whose threshold of 4 lets only errors
// through.
constexpr Logging::Level kReportLevel = 2;

template <typename T>
void writeKnobValue(std::ostream& os, T const& value)
{
    // Right-justifies the value in a ten-character column, matching the width of the "[  values
    // ]" heading.
    os << std::setw(10) << value;
}

// A string knob may carry an embedded NUL; only the text before it counts.
void writeKnobValue(std::ostream& os, std::string const& value)
{
    os << std::setw(10) << value.c_str();
}

void writeKnobValue(std::ostream& os, bool value)
{
    // Prints a flag as 1 or 0; this non-template overload wins over the template for bool knobs.
    os << std::setw(10) << (value ? 1 : 0);
}

template <typename T>
void reportKnob(char const* name, T const& value)
{
    Logging::GlobalPoint point;
    // When level 2 is filtered out, this is the failed null stream, so the insertions below do
    // nothing and nothing is delivered.
    std::ostream& os = point.stream(kReportLevel);
    os << std::setw(50) << name << "     [";
    writeKnobValue(os, value);
    // std::endl ends the text with a newline, so the stderr writer adds no second one.
    os << "]" << std::endl;
}

} // namespace

void Configuration::printKnobList()
{
    {
        // Scoped on its own so the header record is delivered before any knob record is built.
        Logging::GlobalPoint point;
        point.stream(kReportLevel)
            << "\n               [Configuration List]                    [  values  ]\n" << std::endl;
    }
#define QELM_REPORT_KNOB(type, name, value) reportKnob<type>(#name, Configuration::name);
    QELM_CONFIGURATION_KNOBS(QELM_REPORT_KNOB)
#undef QELM_REPORT_KNOB
    {
        // Another closing scope: this blank record is delivered after every knob record.
        Logging::GlobalPoint point;
        point.stream(kReportLevel) << std::endl;
    }
}

void Configuration::resetToDefaults()
{
#define QELM_RESET_KNOB(type, name, value) Configuration::name = value;
    QELM_CONFIGURATION_KNOBS(QELM_RESET_KNOB)
#undef QELM_RESET_KNOB
}

// Copies every knob's current value into the snapshot so restore can put them all back later.
Configuration::Snapshot Configuration::save()
{
    Snapshot s;
#define QELM_SAVE_KNOB(type, name, value) s.name = Configuration::name;
    QELM_CONFIGURATION_KNOBS(QELM_SAVE_KNOB)
#undef QELM_SAVE_KNOB
    return s;
}

void Configuration::restore(Snapshot const& s)
{
#define QELM_RESTORE_KNOB(type, name, value) Configuration::name = s.name;
    QELM_CONFIGURATION_KNOBS(QELM_RESTORE_KNOB)
#undef QELM_RESTORE_KNOB
}
