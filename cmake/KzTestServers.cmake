# Throwaway database servers for the tests that need a real one. Each build
# tree has its own server folder, and with it its own port and password, so
# the release and the sanitizer trees never share a server.
include_guard(GLOBAL)

# kz_test_server_fixture(<target> <server> <label> <start timeout>)
# Registers, once per build tree, the CTest fixture "<server>_server": the
# tests <server>.server.start and <server>.server.stop run
# scripts/<server>-test-server.sh on ${CMAKE_BINARY_DIR}/test-servers/<server>,
# both with <label>. Tests that need the server set FIXTURES_REQUIRED
# <server>_server. <target> gets the folder as the compile definition
# KZ_<SERVER>_SERVER_DIR; it is also the global property of that name and, in
# the caller's scope, the variable of that name.
function(kz_test_server_fixture target server label start_timeout)
  string(TOUPPER "KZ_${server}_SERVER_DIR" key)
  get_property(dir GLOBAL PROPERTY ${key})
  if(NOT dir)
    set(dir "${CMAKE_BINARY_DIR}/test-servers/${server}")
    set_property(GLOBAL PROPERTY ${key} "${dir}")
    cmake_path(SET script NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/${server}-test-server.sh")
    add_test(NAME ${server}.server.start COMMAND bash "${script}" start "${dir}")
    add_test(NAME ${server}.server.stop COMMAND bash "${script}" stop "${dir}")
    set_tests_properties(${server}.server.start PROPERTIES
      FIXTURES_SETUP ${server}_server LABELS ${label} TIMEOUT ${start_timeout})
    set_tests_properties(${server}.server.stop PROPERTIES
      FIXTURES_CLEANUP ${server}_server LABELS ${label} TIMEOUT 60)
  endif()
  target_compile_definitions(${target} PRIVATE ${key}="${dir}")
  set(${key} "${dir}" PARENT_SCOPE)
endfunction()

# The folder holds the files "port" and "password" while the server runs.
macro(kz_firebird_server_fixture target)
  kz_test_server_fixture(${target} firebird firebird 60)
endmacro()

# The folder holds the files "port", "user" and "password" while the server
# runs.
macro(kz_mariadb_server_fixture target)
  kz_test_server_fixture(${target} mariadb mysql 90)
endmacro()
