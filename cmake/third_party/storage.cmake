# The fragment engine's tests regenerate the chunker's gear table with OpenSSL's MD5.
find_package(OpenSSL REQUIRED)
