# Read by CTest after the discovered tests: those that wait out the stop's 12-second grace carry
# the label `slow`.
set_tests_properties(
  DaemonServiceE2e.StopKillsABackgroundWorkerThatIgnoresTerm
  PROPERTIES LABELS slow)
