# The host account store: local accounts, groups and sessions in <host root>/accounts.json.
find_package(nlohmann_json REQUIRED)
set(Q7_ACCOUNTS_DIR ${CMAKE_CURRENT_LIST_DIR})
q7_library(q7_platform_accounts
  SRCS ${Q7_ACCOUNTS_DIR}/posix/accounts_store.cpp ${Q7_ACCOUNTS_DIR}/posix/accounts_fold.cpp
       ${Q7_ACCOUNTS_DIR}/posix/accounts_console.cpp
  DEPS q7_platform q7_platform_core
  PRIVATE_DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json)
q7_test(q7_platform_accounts_test SRCS ${Q7_ACCOUNTS_DIR}/posix/accounts_test.cpp
  DEPS q7_platform_accounts)
