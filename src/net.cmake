# HTTP over libcurl. OpenSSL is linked directly only to add a test CA to the
# store of libcurl's TLS context; libcurl itself brings its own.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(zelka_core PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
