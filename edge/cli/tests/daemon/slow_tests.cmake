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

# `daemon start` gives its child up to ten seconds to end or record itself before it counts the
# child as started. The child here ends as soon as it has started, in a fraction of a second on
# its own, but a sanitizer build among many busy tests on two cores can take far longer to start
# at all; run alone, its start stays well within the watch.
set_tests_properties(
  DaemonE2e.AWorkerThatEndsAtOnceFailsTheStart
  PROPERTIES RUN_SERIAL TRUE)

# Workers whose agents write past the run's memory bound (8 MiB) while the platform is away: on a
# machine whose every core is busy they take many minutes, and wait up to 24 for the worker.
set_tests_properties(
  WorkerE2e.AFileSizeLimitStopsTheSpillNotTheWorker
  WorkerE2e.AStartingWorkerRemovesTheSpillOfAKilledOne
  PROPERTIES LABELS slow COST 20 TIMEOUT 1800)

# Workers whose runs are given back while the platform holds their transcript; a run is given
# back only at a status check (every 5 s) or a renewal (every 10 s) that meets a held request.
set_tests_properties(
  "Events/WorkerRelease.TheReleaseComesWithinItsWindowWhileTheTranscriptIsHeld/sigterm  # GetParam() = sigterm"
  "Events/WorkerRelease.TheReleaseComesWithinItsWindowWhileTheTranscriptIsHeld/terminalStatus  # GetParam() = terminalStatus"
  "Events/WorkerRelease.TheReleaseComesWithinItsWindowWhileTheTranscriptIsHeld/refusedRenewal  # GetParam() = refusedRenewal"
  PROPERTIES LABELS slow COST 20)

# Workers stopped while the platform holds the finished run's terminal report: each waits out the
# run's stop window (7 s) before it exits.
set_tests_properties(
  "Answers/HeldTerminalReport.AStopStillReleasesTheRunBeforeTheWorkerExits/held  # GetParam() = held"
  "Answers/HeldTerminalReport.AStopStillReleasesTheRunBeforeTheWorkerExits/halfAnswered  # GetParam() = halfAnswered"
  PROPERTIES LABELS slow COST 20)

# Each runs the sanitized program thirty to fifty times, a few seconds each on a quiet machine
# and fifteen on a busy one, where the whole outlasts the default limit.
set_tests_properties(
  StateFolderE2e.FoldersOthersMayWriteAreRefusedBeforeAnythingIsWrittenOrSent
  StateFolderE2e.ARefusedLineLeavesTheHomeAsItWas
  PROPERTIES LABELS slow COST 20 TIMEOUT 1800)

# A worker that claims five times, one claim per cycle of 2 s, while its first run waits; workers
# that claim four times, one after their first run has ended (or after the first worker was killed).
set_tests_properties(
  RepeatedClaimWorker.ALeaseOfARunningAttemptStartsNothing
  RepeatedClaimWorker.ALeaseOfAnAttemptSettledHereStartsNothingUnlessItIsNewer
  RepeatedClaimWorker.TheLeaseAKilledWorkerWasRunningIsGivenBackUnrun
  PROPERTIES LABELS slow COST 10)

# A worker stopped while the platform holds its finished run's terminal report waits out the run's
# stop window (7 s); a start during that stop waits for it, and the test then watches the new one.
set_tests_properties(
  BackgroundWorkerE2e.AStartDuringAStopStartsANewWorker
  PROPERTIES LABELS slow COST 20)
