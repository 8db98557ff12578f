# Read by CTest after the discovered tests: those that move the largest files through the
# sanitizers carry the label `slow`.
# COST: without timings of its own (a fresh clone), CTest starts them first.
set_tests_properties(
  PrepareTest.SwapsDuringPreparationReachNothingOutsideTheRoot
  PROPERTIES LABELS slow COST 10)
