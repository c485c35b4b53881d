# One interface target that carries the project's compile settings to every target.
add_library(quillo_common INTERFACE)
target_include_directories(quillo_common INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(quillo_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CONTEXTLESS_CONNECT
  QT_USE_QSTRINGBUILDER
  QT_NO_KEYWORDS)
target_compile_options(quillo_common INTERFACE -Wall -Wextra -Wpedantic)
if(QUILLO_WERROR)
  target_compile_options(quillo_common INTERFACE -Werror)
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
