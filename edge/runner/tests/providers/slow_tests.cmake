# Read by CTest after the discovered tests: those that wait out the version probe's 2-second limit
# or move the largest lines, windows and files through the sanitizers carry the label `slow`.
set_tests_properties(
  VersionProbe.HangingProbeIsEndedAfterTwoSeconds
  ParseState.LineLimitsAreExact
  ParseState.ByteWindowIsExactAndRenewsAfterOneSecond
  TrustTest.StreamDigestSizeLimit
  AntigravityLog.AGibibyteLogIsReadInPieces
  PermissionBridgeTest.ALineMustArriveWithinFiveSecondsOfTheConnection
  PROPERTIES LABELS slow)
