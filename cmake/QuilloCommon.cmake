# One interface target that carries the project's compile settings to every target. The fuzz build includes
# this file from its own project, so the source root is found from here rather than from PROJECT_SOURCE_DIR.
get_filename_component(QUILLO_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_library(quillo_settings INTERFACE)
target_include_directories(quillo_settings INTERFACE ${QUILLO_SOURCE_ROOT})
target_compile_definitions(quillo_settings INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CONTEXTLESS_CONNECT
  QT_USE_QSTRINGBUILDER
  QT_NO_KEYWORDS)
target_compile_options(quillo_settings INTERFACE -Wall -Wextra -Wpedantic)
if(QUILLO_WERROR)
  target_compile_options(quillo_settings INTERFACE -Werror)
endif()

# quillo_add_test(NAME name SOURCES ... LIBS ... [GUI])
# Builds one GoogleTest executable and registers it with ctest. GUI tests get a QApplication.
function(quillo_add_test)
  cmake_parse_arguments(T "GUI" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_GUI)
    target_link_libraries(${T_NAME} PRIVATE quillo_test_main_gui)
  else()
    target_link_libraries(${T_NAME} PRIVATE quillo_test_main_core)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# `cmake --build <dir> --target format` formats every tracked C++ source; `format-check` only reports.
add_custom_target(format COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/format.sh
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
add_custom_target(format-check COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/format.sh --check
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)

# quillo_add_module(NAME LOADER target DEFINE PREFIX SOURCES ... LIBS ...)
# A shared module (libNAME.so) that the program loads when first needed (app/common/LoadableModule.h), so
# that what it links stays out of the process until then. Hidden symbols but for its extern "C" entry
# point; installed with the private libraries (packaging/CMakeLists.txt). The LOADER target is compiled with
# PREFIX_FROM_BINDIR, the installed module seen from the installed program, and PREFIX_BUILT, where it is
# built, and builds it first.
function(quillo_add_module NAME)
  cmake_parse_arguments(M "" "LOADER;DEFINE" "SOURCES;LIBS" ${ARGN})
  add_library(${NAME} MODULE ${M_SOURCES})
  target_link_libraries(${NAME} PRIVATE quillo_settings ${M_LIBS})
  set_target_properties(${NAME} PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Debian wants every shared object to name the C library, which a module may reach only through libstdc++.
  target_link_options(${NAME} PRIVATE "LINKER:--no-as-needed")
  add_dependencies(${M_LOADER} ${NAME})
  include(GNUInstallDirs)
  file(RELATIVE_PATH from_bindir ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${QUILLO_PRIVATE_LIBDIR}/lib${NAME}.so)
  target_compile_definitions(${M_LOADER} PRIVATE ${M_DEFINE}_FROM_BINDIR="${from_bindir}"
                             ${M_DEFINE}_BUILT="$<TARGET_FILE:${NAME}>")
endfunction()
