# Read by CTest after the discovered tests: those that wait for a version probe for seconds
# or move the largest lines, windows and files through the sanitizers carry the label `slow`.
# COST: without timings of its own (a fresh clone), CTest starts them first.
set_tests_properties(
  VersionProbe.HangingProbeIsEndedAtItsDeadline
  VersionProbe.ASlowStartingAgentIsDetected
  ParseState.LineLimitsAreExact
  ParseState.ByteWindowIsExactAndRenewsAfterOneSecond
  TrustTest.StreamDigestSizeLimit
  AntigravityLog.AGibibyteLogIsReadInPieces
  PROPERTIES LABELS slow COST 10)
