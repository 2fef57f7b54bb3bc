# gRPC over HTTP/2, protobuf and their generators; ICU for URL host mapping; OpenSSL.
# gRPC's own CMake package: pkg-config's walk over grpc++'s Abseil requirements took over half a
# minute of every configure.
find_package(gRPC CONFIG REQUIRED)
pkg_check_modules(QM_PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(QM_ICU REQUIRED IMPORTED_TARGET icu-uc)
find_package(OpenSSL REQUIRED)
find_program(QM_PROTOC protoc REQUIRED)
find_program(QM_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

add_library(qm::grpcpp ALIAS gRPC::grpc++)
add_library(qm::protobuf ALIAS PkgConfig::QM_PROTOBUF)
add_library(qm::icu ALIAS PkgConfig::QM_ICU)
