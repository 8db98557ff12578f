# Read by CTest after the discovered tests. A blocked worker shows its cycles only through the
# health record's refresh, every 4 seconds in these tests; they wait out two.
# COST: without timings of its own (a fresh clone), CTest starts them first.
set_tests_properties(
  "Answers/WorkerRefusal.BlocksOrRetries/claim401  # GetParam() = claim401"
  "Answers/WorkerRefusal.BlocksOrRetries/claim404  # GetParam() = claim404"
  "Answers/WorkerRefusal.BlocksOrRetries/heartbeatAuth  # GetParam() = heartbeatAuth"
  PROPERTIES LABELS slow COST 10)

# The worker against a platform that answers usage reports after 1.5 s.
set_tests_properties(
  WorkerE2e.EveryUsageFactIsAcceptedOnce
  PROPERTIES LABELS slow COST 10)
