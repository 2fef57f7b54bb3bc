# The desktop shell's libraries: GTK 3 with WebKitGTK 4.1 for the window and web view,
# libsodium for the updater's signature check, cpp-httplib for the crash-report
# transport and loopback servers in tests.
pkg_check_modules(QM_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(QM_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(QM_SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(qm::gtk3 ALIAS PkgConfig::QM_GTK3)
add_library(qm::webkit ALIAS PkgConfig::QM_WEBKIT)
add_library(qm::sodium ALIAS PkgConfig::QM_SODIUM)
# Debian's cpp-httplib is a compiled library with TLS: its pkg-config file carries the defines
# and the link.
pkg_check_modules(QM_CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(qm::cpp_httplib ALIAS PkgConfig::QM_CPP_HTTPLIB)
# Screen capture: the X11 client library and its RandR extension (the monitor list).
pkg_check_modules(QM_X11 REQUIRED IMPORTED_TARGET x11 xrandr)
add_library(qm::x11 ALIAS PkgConfig::QM_X11)
