# gRPC over HTTP/2, protobuf and their generators; ICU for URL host mapping; OpenSSL.
pkg_check_modules(QM_GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(QM_PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(QM_ICU REQUIRED IMPORTED_TARGET icu-uc)
find_package(OpenSSL REQUIRED)
find_program(QM_PROTOC protoc REQUIRED)
find_program(QM_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

add_library(qm::grpcpp ALIAS PkgConfig::QM_GRPCPP)
add_library(qm::protobuf ALIAS PkgConfig::QM_PROTOBUF)
add_library(qm::icu ALIAS PkgConfig::QM_ICU)
