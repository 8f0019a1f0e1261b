# Turns a directory of PEM root certificates into a C++ source with one string per
# certificate (each literal stays far below the 65536 characters ISO C++ compilers must
# accept). Run as: cmake -DCERT_DIR=dir -DOUTPUT=file.cpp -P embed_roots.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT CERT_DIR OR NOT OUTPUT)
    message(FATAL_ERROR "embed_roots.cmake needs CERT_DIR and OUTPUT")
endif()

file(GLOB cert_files ${CERT_DIR}/*.crt)
list(SORT cert_files)

set(body "")
set(count 0)
foreach(cert_file ${cert_files})
    file(READ ${cert_file} content)
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----"
        blocks "${content}")
    foreach(block ${blocks})
        string(REPLACE "\r" "" block "${block}")
        string(REPLACE "\n" "\\n\"\n    \"" block "${block}")
        get_filename_component(cert_name ${cert_file} NAME)
        string(APPEND body "    // ${cert_name}\n    \"${block}\\n\",\n")
        math(EXPR count "${count} + 1")
    endforeach()
endforeach()

if(count EQUAL 0)
    message(FATAL_ERROR "no root certificates found in ${CERT_DIR} (package ca-certificates)")
endif()

set(source "// Generated at build time from ${CERT_DIR}; do not edit.\n\n#include <cstddef>\n\n")
string(APPEND source "namespace tls::detail {\n\n")
string(APPEND source "extern const char* const builtin_root_certificates[];\n")
string(APPEND source "extern const std::size_t builtin_root_certificate_count;\n\n")
string(APPEND source "const char* const builtin_root_certificates[] = {\n${body}};\n\n")
string(APPEND source "const std::size_t builtin_root_certificate_count = ${count};\n\n}\n")

# Rewrite only on change so an unchanged set does not rebuild the library.
set(temporary "${OUTPUT}.tmp")
file(WRITE ${temporary} "${source}")
file(COPY_FILE ${temporary} ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${temporary})
