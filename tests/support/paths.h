#pragma once

#include <string>

namespace test_paths {

/// Directory where the loopback fixtures write their state (ports, CA, logs).
std::string fixture_dir();
/// Directory of the checked-in test data (tests/data).
std::string data_dir();
/// The source tree's root.
std::string source_dir();

}
