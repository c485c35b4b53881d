# quillo-cli import and export, run as a program; the import fixtures are the transfer tests' own.
quillo_add_test(NAME cli_transfer_test SOURCES TransferCliTest.cpp LIBS quillo_core ZXing::ZXing)
target_compile_definitions(cli_transfer_test PRIVATE QUILLO_CLI_PATH="$<TARGET_FILE:quillo-cli>"
  QUILLO_TRANSFER_FIXTURES="${PROJECT_SOURCE_DIR}/tests/transfer/fixtures")
add_dependencies(cli_transfer_test quillo-cli)
