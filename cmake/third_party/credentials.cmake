# Vorn credentials: the Secret Service client (tools/packages/credentials.list).
pkg_check_modules(QM_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
if(NOT TARGET qm::libsecret)
  add_library(qm::libsecret ALIAS PkgConfig::QM_LIBSECRET)
endif()
find_package(OpenSSL REQUIRED)
