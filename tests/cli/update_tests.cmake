# `tarnel-cli update` against simulated PCS. Each case runs in a network namespace of
# its own: the CLI's update server takes port 6000 and the simulators port 502.
add_executable(cli_update_tests ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp)
target_link_libraries(cli_update_tests PRIVATE tarnel_test_support)
target_compile_definitions(cli_update_tests PRIVATE TARNEL_CLI="$<TARGET_FILE:tarnel-cli>")
add_dependencies(cli_update_tests tarnel-cli)
foreach(case DeliversTheFileToEachUnitsPanelExactly ASilentPcsStopsTheRolloutAndLeavesTheRestUntouched
             APanelThatJoinedForAnEarlierUnitGetsNothingMore InParallelASlowPanelHoldsNobodyBack CtrlCMidTransferStopsCleanlyWithThePartialBytes
             APanelResetMidTransferStopsTheRollout NoPanelWithinTheTimeout)
  add_test(NAME cli_update_tests.CliUpdate.${case}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/namespace/run_in_namespace.sh $<TARGET_FILE:cli_update_tests>
                   --gtest_filter=CliUpdate.${case})
  set_tests_properties(cli_update_tests.CliUpdate.${case} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    SKIP_RETURN_CODE 77
    TIMEOUT 180)
endforeach()
