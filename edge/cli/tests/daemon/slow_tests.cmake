# Read by CTest after the discovered tests: those that wait out the stop's 12-second grace carry
# the label `slow`.
set_tests_properties(
  DaemonServiceE2e.StopKillsABackgroundWorkerThatIgnoresTerm
  PROPERTIES LABELS slow)

# A blocked worker shows its cycles only through the health record's refresh, every 10 seconds;
# these wait out two.
set_tests_properties(
  Answers/WorkerRefusal.BlocksOrRetries/claim401
  Answers/WorkerRefusal.BlocksOrRetries/claim404
  Answers/WorkerRefusal.BlocksOrRetries/heartbeatAuth
  PROPERTIES LABELS slow)

# The worker against a platform that answers usage reports after 1.5 s.
set_tests_properties(
  WorkerE2e.EveryUsageFactIsAcceptedOnce
  PROPERTIES LABELS slow)
