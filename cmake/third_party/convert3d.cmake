# Libraries of the 3D preview conversion.
pkg_check_modules(QM_ASSIMP REQUIRED IMPORTED_TARGET assimp)
add_library(qm::assimp ALIAS PkgConfig::QM_ASSIMP)
