#include "support/paths.h"

namespace test_paths {

std::string fixture_dir() { return PELLORA_FIXTURE_DIR; }
std::string data_dir() { return PELLORA_TEST_DATA_DIR; }
std::string source_dir() { return PELLORA_SOURCE_DIR; }

}
