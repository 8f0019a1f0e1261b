// The strong definition of the TLS module's weak trust hook (see core/tls.cpp). Only test
// executables link this file, and tests/CMakeLists.txt forces the symbol in
// (--undefined), since nothing else refers to it and a static archive would drop it.

#include "support/fixtures.h"

#include <fstream>
#include <sstream>
#include <string>

extern "C" const char* pellora_test_extra_roots_pem()
{
    static const std::string pem = [] {
        std::ifstream file(test_fixtures::test_ca().ca_cert);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }();
    return pem.empty() ? nullptr : pem.c_str();
}
