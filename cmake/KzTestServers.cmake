# Throwaway database servers for the tests that need a real one. Each build
# tree has its own server folder, and with it its own port and password, so
# the release and the sanitizer trees never share a server.
include_guard(GLOBAL)

# kz_firebird_server_fixture(<target>)
# Registers, once per build tree, the CTest fixture "firebird_server": the
# tests firebird.server.start and firebird.server.stop run
# scripts/firebird-test-server.sh on ${CMAKE_BINARY_DIR}/test-servers/firebird.
# Tests that need the server set FIXTURES_REQUIRED firebird_server. <target>
# gets the folder as the compile definition KZ_FIREBIRD_SERVER_DIR; the folder
# holds the files "port" and "password" while the server runs. The folder is
# also the global property KZ_FIREBIRD_SERVER_DIR and, in the caller's scope,
# the variable of that name.
function(kz_firebird_server_fixture target)
  get_property(dir GLOBAL PROPERTY KZ_FIREBIRD_SERVER_DIR)
  if(NOT dir)
    set(dir "${CMAKE_BINARY_DIR}/test-servers/firebird")
    set_property(GLOBAL PROPERTY KZ_FIREBIRD_SERVER_DIR "${dir}")
    cmake_path(SET script NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/firebird-test-server.sh")
    add_test(NAME firebird.server.start COMMAND bash "${script}" start "${dir}")
    add_test(NAME firebird.server.stop COMMAND bash "${script}" stop "${dir}")
    set_tests_properties(firebird.server.start PROPERTIES
      FIXTURES_SETUP firebird_server LABELS firebird TIMEOUT 60)
    set_tests_properties(firebird.server.stop PROPERTIES
      FIXTURES_CLEANUP firebird_server LABELS firebird TIMEOUT 60)
  endif()
  target_compile_definitions(${target} PRIVATE KZ_FIREBIRD_SERVER_DIR="${dir}")
  set(KZ_FIREBIRD_SERVER_DIR "${dir}" PARENT_SCOPE)
endfunction()

# kz_mariadb_server_fixture(<target>)
# Registers, once per build tree, the CTest fixture "mariadb_server": the
# tests mariadb.server.start and mariadb.server.stop run
# scripts/mariadb-test-server.sh on ${CMAKE_BINARY_DIR}/test-servers/mariadb.
# Tests that need the server set FIXTURES_REQUIRED mariadb_server. <target>
# gets the folder as the compile definition KZ_MARIADB_SERVER_DIR; the folder
# holds the files "port", "user" and "password" while the server runs.
function(kz_mariadb_server_fixture target)
  get_property(dir GLOBAL PROPERTY KZ_MARIADB_SERVER_DIR)
  if(NOT dir)
    set(dir "${CMAKE_BINARY_DIR}/test-servers/mariadb")
    set_property(GLOBAL PROPERTY KZ_MARIADB_SERVER_DIR "${dir}")
    cmake_path(SET script NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/mariadb-test-server.sh")
    add_test(NAME mariadb.server.start COMMAND bash "${script}" start "${dir}")
    add_test(NAME mariadb.server.stop COMMAND bash "${script}" stop "${dir}")
    set_tests_properties(mariadb.server.start PROPERTIES
      FIXTURES_SETUP mariadb_server LABELS mysql TIMEOUT 90)
    set_tests_properties(mariadb.server.stop PROPERTIES
      FIXTURES_CLEANUP mariadb_server LABELS mysql TIMEOUT 60)
  endif()
  target_compile_definitions(${target} PRIVATE KZ_MARIADB_SERVER_DIR="${dir}")
  set(KZ_MARIADB_SERVER_DIR "${dir}" PARENT_SCOPE)
endfunction()
