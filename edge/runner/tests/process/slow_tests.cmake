# Read by CTest after the discovered tests: those that wait out a real time-out or a watchdog's
# poll and grace carry the label `slow`.
set_tests_properties(
  DevelopmentDatabaseHostTest.HostThatStopsReadingCannotHoldARequestPastItsTimeOut
  ParentWatchdog.EndsTheGroupWhenTheRunnerDies
  PROPERTIES LABELS slow)
