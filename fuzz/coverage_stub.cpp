// The trace-pc callback of the covered libraries for the executables of a fuzz build other
// than the fuzz targets (tests, tools): it does nothing. The fuzz targets redirect the
// callback to coverage_shim.cpp instead.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_pc() {}
