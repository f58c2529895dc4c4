# External libraries linked into the libraries. Each comes from a Debian package
# listed in scripts/install-deps.

# SHA digests (SecureHash): OpenSSL's libcrypto, Debian libssl-dev.
find_package(OpenSSL REQUIRED)
target_link_libraries(quorl PUBLIC OpenSSL::Crypto)

# HTTP downloads (FileManager): libcurl, Debian libcurl4-openssl-dev.
# ZIP extraction (FileManager): libzip, Debian libzip-dev.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(quorl PUBLIC PkgConfig::CURL PkgConfig::LIBZIP)
