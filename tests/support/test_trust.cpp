// The strong definition of the TLS module's weak trust hook (see core/tls.cpp). Only test
// executables link this file, and tests/CMakeLists.txt forces the symbol in
// (--undefined), since nothing else refers to it and a static archive would drop it.
// PELLORA_TEST_CA may name one more CA file (PEM) to trust, for a run by hand against a
// fixture of another build or another test CA.

#include "support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}

extern "C" const char* pellora_test_extra_roots_pem()
{
    static const std::string pem = [] {
        std::string text = file_text(test_fixtures::test_ca().ca_cert);
        if (const char* extra = std::getenv("PELLORA_TEST_CA"); extra && *extra)
            text.append("\n").append(file_text(extra));
        return text;
    }();
    return pem.empty() ? nullptr : pem.c_str();
}
