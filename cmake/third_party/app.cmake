# Libraries of the application services.
pkg_check_modules(QM_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
add_library(qm::pcre2 ALIAS PkgConfig::QM_PCRE2)

# SQLite may already be declared by another area's file.
if(NOT TARGET qm::sqlite3)
  pkg_check_modules(QM_APP_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  add_library(qm::sqlite3 ALIAS PkgConfig::QM_APP_SQLITE3)
endif()

# The loopback HTTP servers of the analytics tests (header-only use).
if(NOT TARGET qm::httplib)
  find_path(QM_HTTPLIB_INCLUDE httplib.h REQUIRED)
  add_library(qm_httplib INTERFACE)
  target_include_directories(qm_httplib SYSTEM INTERFACE ${QM_HTTPLIB_INCLUDE})
  add_library(qm::httplib ALIAS qm_httplib)
endif()
