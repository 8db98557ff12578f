# Read by CTest after the discovered tests: those that wait out a real time-out or a watchdog's
# poll and grace carry the label `slow`.
# COST: without timings of its own (a fresh clone), CTest starts them first.
set_tests_properties(
  DevelopmentDatabaseHostTest.HostThatStopsReadingCannotHoldARequestPastItsTimeOut
  ParentWatchdog.EndsTheGroupWhenTheRunnerDies
  PROPERTIES LABELS slow COST 10)
