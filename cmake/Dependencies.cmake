# External libraries linked into the libraries. Each comes from a Debian package
# listed in scripts/install-deps.
