# Read by CTest after the discovered tests: those that move the largest files through the
# sanitizers carry the label `slow`.
set_tests_properties(
  PrepareTest.SwapsDuringPreparationReachNothingOutsideTheRoot
  PROPERTIES LABELS slow)
