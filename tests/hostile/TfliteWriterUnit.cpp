// The test model writer, shared with the TFLite importer tests.
#include "../tflite/TfliteWriter.cpp"
