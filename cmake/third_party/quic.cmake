# QUIC for the storage protocol: ngtcp2 with its GnuTLS crypto helper, and GnuTLS itself.
pkg_check_modules(QM_NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(QM_NGTCP2_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(QM_GNUTLS REQUIRED IMPORTED_TARGET gnutls)

add_library(qm::ngtcp2 ALIAS PkgConfig::QM_NGTCP2)
add_library(qm::ngtcp2_gnutls ALIAS PkgConfig::QM_NGTCP2_GNUTLS)
add_library(qm::gnutls ALIAS PkgConfig::QM_GNUTLS)
