# Certificate stores, file-encryption user lists, logon and impersonation, the update history.
find_package(nlohmann_json REQUIRED)
set(Q7_CERTSTORE_DIR ${CMAKE_CURRENT_LIST_DIR})
q7_library(q7_platform_certstore
  SRCS ${Q7_CERTSTORE_DIR}/posix/certstore.cpp ${Q7_CERTSTORE_DIR}/posix/efs.cpp
       ${Q7_CERTSTORE_DIR}/posix/logon.cpp ${Q7_CERTSTORE_DIR}/posix/update_history.cpp
  DEPS q7_platform q7_platform_accounts
  PRIVATE_DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json)
q7_test(q7_platform_efs_test SRCS ${Q7_CERTSTORE_DIR}/efs_test.cpp DEPS q7_platform_certstore)
