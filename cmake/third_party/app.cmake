# Libraries of the application services.
pkg_check_modules(QM_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
add_library(qm::pcre2 ALIAS PkgConfig::QM_PCRE2)

# SQLite may already be declared by another area's file.
if(NOT TARGET qm::sqlite3)
  pkg_check_modules(QM_APP_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  add_library(qm::sqlite3 ALIAS PkgConfig::QM_APP_SQLITE3)
endif()

# Analytics settings supplied at build time (empty: analytics stays off).
set(QM_ANALYTICS_API_KEY "" CACHE STRING "Project key of the usage-analytics service")
set(QM_ANALYTICS_HOST "" CACHE STRING "Ingestion host of the usage-analytics service")
