# External libraries linked into the libraries. Each comes from a Debian package
# listed in scripts/install-deps.

# SHA digests (SecureHash): OpenSSL's libcrypto, Debian libssl-dev.
find_package(OpenSSL REQUIRED)
target_link_libraries(quorl PUBLIC OpenSSL::Crypto)
