// Boost.JSON built into the fuzz targets from its headers, so that the parser
// carries the fuzzer's coverage instrumentation like the code that calls it.
#include <boost/json/src.hpp>
