// Process state a test may change: every configuration knob, the compile
// options, the log sink and threshold, and the depthwise-optimisation setting.
//
// ProcessStateGuard saves all of it on construction and puts it back on
// destruction. TestMain.cpp wraps every test of every test program in one, so
// a test sets what it needs and never resets anything by hand; a test that
// needs a clean slate part-way through opens a guard of its own in a scope.
// Benchmarks open one around a run for the same reason.
#pragma once

#include "CompileOptions.h"
#include "Configuration.h"
#include "Logging.h"
#include "SocSupport.h"

class ProcessStateGuard {
public:
    ProcessStateGuard()
        : _knobs(Configuration::save()),
          _options(QELM::CompileOptions::GetInstance()),
          _sink(Logging::currentSink()),
          _threshold(Logging::threshold()),
          _dwOpt(SocSupportsDwOpt())
    {
    }
    ~ProcessStateGuard()
    {
        Configuration::restore(_knobs);
        QELM::CompileOptions::GetInstance() = _options;
        Logging::setSink(_sink);
        Logging::setThreshold(_threshold);
        SetSocSupportsDwOpt(_dwOpt);
    }
    ProcessStateGuard(ProcessStateGuard const&) = delete;
    ProcessStateGuard& operator=(ProcessStateGuard const&) = delete;

private:
    Configuration::Snapshot _knobs;
    QELM::CompileOptions _options;
    Logging::Sink _sink;
    Logging::Level _threshold;
    bool _dwOpt;
};
